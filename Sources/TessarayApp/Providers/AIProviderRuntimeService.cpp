/*
 * Turns the provider profile selected in the store into a chat client, and reports whether that
 * provider can be reached. Resolving reads the profile and its token together, validates the
 * sanitised profile, then either reuses the cached client or builds a new one. The cached fields
 * have no lock: they are read and written only in work passed to the service's serial queue. The
 * connection check shares that queue for its store read but neither uses nor fills the cache.
 */
#include "AIProviderRuntimeService.h"

#include "Support/OnQueue.h"

#include <algorithm>
#include <utility>

namespace tessaray {

AIProviderRuntimeError::AIProviderRuntimeError(Kind kind, std::string description)
    : kind_(kind), description_(std::move(description)) {}

AIProviderRuntimeError AIProviderRuntimeError::unsupportedAdapter(const std::string& identifier) {
    return {Kind::unsupportedAdapter, "No runtime adapter is installed for \u201C" + identifier + "\u201D."};
}

AIProviderRuntimeError AIProviderRuntimeError::noModel(std::string message) { return {Kind::noModel, std::move(message)}; }

AIProviderRuntimeError AIProviderRuntimeError::noProfile() { return {Kind::noProfile, "Configure an AI provider first."}; }

AIProviderRuntimeError AIProviderRuntimeError::noTokenForAddress() {
    return {Kind::noTokenForAddress,
            "No token is saved for this address. Enter its token in AI Provider settings."};
}

AIProviderRuntimeService& AIProviderRuntimeService::shared() {
    static AIProviderRuntimeService service(AIProviderStore::shared());
    return service;
}

AIProviderRuntimeService::AIProviderRuntimeService(std::shared_ptr<AIProviderStore> store) : store_(std::move(store)) {}

// Must run on queue_. The store is read even when the cache will answer, so a credential failure
// surfaces on each call.
ResolvedAIProvider AIProviderRuntimeService::resolveHere(bool force) {
    const auto selection = store_->selectedRuntimeSelection();
    if (!selection) throw AIProviderRuntimeError::noProfile();
    const AIProviderProfile profile = selection->profile.sanitized();
    profile.validate();
    // The revision is compared as well because a save that replaces only the token leaves the
    // profile equal; the store raises the revision on that save, and the client holding the old
    // token is dropped.
    if (!force && cachedResolution_ && cachedProfile_ == profile && cachedRevision_ == selection->revision)
        return *cachedResolution_;
    if (profile.adapterIdentifier != "openai.chat-completions")
        throw AIProviderRuntimeError::unsupportedAdapter(profile.adapterIdentifier);
    if (profile.model.empty()) throw AIProviderRuntimeError::noModel(noModelMessage);

    AgentProviderConfiguration configuration;
    configuration.name = profile.name;
    configuration.baseURL = profile.baseURL;
    configuration.model = profile.model;
    configuration.reasoningEffort = profile.reasoningEffort;
    // In seconds: a stored 0.2 becomes 1 and 900 becomes 600.
    configuration.timeout = std::clamp(profile.requestTimeoutSeconds, 1.0, 600.0);
    switch (profile.authentication.kind) {
    case AIProviderAuthentication::Kind::bearer:
        // Set only when a non-empty token was withheld. With no token saved at all, resolving goes
        // on and apiKey stays unset.
        if (selection->tokenForAnotherOrigin) throw AIProviderRuntimeError::noTokenForAddress();
        configuration.apiKey = selection->token;
        break;
    case AIProviderAuthentication::Kind::none: break;
    case AIProviderAuthentication::Kind::apiKey:
        // Without a token no header is added, and the client is still built.
        if (selection->token && !selection->token->empty())
            configuration.additionalHeaders.emplace(profile.authentication.header, *selection->token);
        break;
    }
    ResolvedAIProvider resolution{profile, profile.model, std::make_shared<OpenAICompatibleChatProvider>(configuration)};
    // Stored last, after everything above that can throw, so the three cached values keep
    // describing the same resolution.
    cachedResolution_ = resolution;
    cachedProfile_ = profile;
    cachedRevision_ = selection->revision;
    return resolution;
}

Task<ResolvedAIProvider> AIProviderRuntimeService::resolveSelected(bool force) {
    return callOnQueue(queue_, [this, force] { return resolveHere(force); });
}

Task<> AIProviderRuntimeService::invalidate() {
    return callOnQueue(queue_, [this] {
        cachedResolution_.reset();
        cachedProfile_.reset();
        cachedRevision_.reset();
    });
}

Task<AIProviderConnectionTestResult> AIProviderRuntimeService::connectionStatus() {
    std::optional<AIProviderStoredSelection> selection;
    try {
        // Only the store read occupies the queue; the test is awaited outside it, so a slow
        // provider does not hold up resolving.
        selection = co_await callOnQueue(queue_, [this] { return store_->selectedRuntimeSelection(); });
    } catch (const std::exception& error) {
        co_return AIProviderConnectionTestResult::failed(error.what());
    }
    if (!selection) co_return AIProviderConnectionTestResult::failed("No AI provider is configured.");
    const AIProviderProfile profile = selection->profile.sanitized();
    if (profile.name.empty()) co_return AIProviderConnectionTestResult::failed("No AI provider is configured.");
    co_return co_await AIProviderConnectionTester::test(profile, selection->token);
}

}  // namespace tessaray
