/*
 * Carries a phone agent run from start request to installed coordinator, and answers cancel,
 * snapshot and label calls about it. Public calls hop onto queue_, where the private coroutines
 * read and change the shared state without a lock. Each co_await there lets other calls run, so a
 * start marks itself with a random token and checks after its awaits that the token is still in
 * place. The coordinator and its label are stored once the run has begun; until then a cancel can
 * reach the start through the token alone.
 */
#include "TessarayApp/Agent/AIPhoneAgentService.h"

#include "Support/OnQueue.h"
#include "Support/TextTrim.h"
#include "TessarayApp/Agent/AgentScreenOCR.h"
#include "TessarayApp/Providers/AIProviderRuntimeService.h"
#include "TessarayApp/Providers/AIProviderStore.h"

#include <algorithm>

namespace tessaray {

namespace {

constexpr const char* labelSeparator = " \u00B7 ";

}  // namespace

AIPhoneAgentService::AIPhoneAgentService(AIProviderRuntimeService& providerRuntime, std::shared_ptr<AIProviderStore> store,
                                         ObservationSource observationSource, ActionExecutor actionExecutor)
    : AIPhoneAgentService(
          [&providerRuntime]() -> Task<ResolvedProvider> {
              auto resolving = providerRuntime.resolveSelected(false);
              ResolvedAIProvider resolved = co_await std::move(resolving);
              co_return ResolvedProvider{std::move(resolved.profile), std::move(resolved.model), std::move(resolved.provider)};
          },
          [store = std::move(store)] { return store->selectedProfile(); }, std::move(observationSource),
          std::move(actionExecutor), [] { AgentScreenOCR::shared().preload(); }) {}

AIPhoneAgentService::AIPhoneAgentService(ProviderResolver resolveProvider, SelectedProfileReader selectedProfile,
                                         ObservationSource observationSource, ActionExecutor actionExecutor,
                                         std::function<void()> preload)
    : resolveProvider_(std::move(resolveProvider)),
      selectedProfile_(std::move(selectedProfile)),
      observationSource_(std::move(observationSource)),
      actionExecutor_(std::move(actionExecutor)),
      preload_(std::move(preload)) {}

AgentRunLimits AIPhoneAgentService::runLimits(std::int64_t maxSteps) {
    // Requests for 0 or 100 steps become 1 and 32.
    return AgentRunLimits(std::clamp<std::int64_t>(maxSteps, 1, 32), 3, 24, 512, 128, 2000, 2000, 8000, 4, 200, 4096);
}

Task<UUID> AIPhoneAgentService::start(std::string goal, std::int64_t maxSteps) {
    // This runs on the caller's thread, before the hop to queue_, so the flag is atomic:
    // exchange() returns false to just one of several simultaneous first starts, and that one
    // posts the load.
    if (preload_ && !preloadAsked_.exchange(true)) loader_.post(preload_);
    return awaitOnQueue(queue_, startHere(std::move(goal), maxSteps));
}

Task<UUID> AIPhoneAgentService::startHere(std::string goal, std::int64_t maxSteps) {
    for (;;) {
        if (startToken_) throw PhoneAgentCoordinatorError(PhoneAgentCoordinatorError::Kind::alreadyRunning);
        // The local copy keeps this coordinator alive across the await even if another start
        // replaces the member, and it is what the check after the await compares with.
        const auto coordinator = coordinator_;
        if (!coordinator) break;
        auto reading = coordinator->currentSnapshot();
        const std::optional<AgentRunSnapshot> current = co_await std::move(reading);
        if (current && current->isRunning()) throw PhoneAgentCoordinatorError(PhoneAgentCoordinatorError::Kind::alreadyRunning);
        // The queue serves other calls while this one reads the snapshot: another start may have
        // taken the token, or installed its run, in the meantime. Check again against what is
        // there now.
        if (!startToken_ && coordinator_ == coordinator) break;
    }
    const UUID token = UUID::random();
    startToken_ = token;
    // Compares the value rather than asking whether a token exists: after a cancel, a later start
    // may have stored its own, and the overtaken one must not take it for its own.
    const auto stillMine = [this, token] { return startToken_ == token; };
    // The error is kept rather than thrown on at once, so that success and failure both pass the
    // token release below.
    std::exception_ptr failure;
    std::optional<UUID> runID;
    try {
        auto resolving = resolveProvider_();
        ResolvedProvider resolved = co_await std::move(resolving);
        if (!stillMine()) throw CancellationError();

        std::optional<AIReasoningEffort> reasoningOverride;
        std::optional<std::string> policyMessage;
        if (resolved.profile.preset == AIProviderPreset::lmStudio) {
            reasoningOverride = AIReasoningEffort::none;
            const std::string trimmed(trimWhitespaceAndNewlines(lmStudioReasoningPolicy));
            if (!trimmed.empty()) policyMessage = trimmed;
        }
        // Read once: a profile edited during the run does not change what this run may share.
        const bool includeScreenshot = resolved.profile.allowsScreenshots;
        auto coordinator = PhoneAgentCoordinator::create(
            resolved.provider, runLimits(maxSteps), reasoningOverride, std::move(policyMessage),
            [source = observationSource_, includeScreenshot] { return source(includeScreenshot); }, actionExecutor_);

        auto starting = coordinator->start(std::move(goal));
        const UUID id = co_await std::move(starting);
        // A cancel that came while the run was starting could not reach this coordinator, as it is
        // not yet in coordinator_. The run has to be cancelled here, or it would go on with nobody
        // holding its id.
        if (!stillMine()) {
            auto cancelling = coordinator->cancel(id);
            co_await std::move(cancelling);
            throw CancellationError();
        }
        // Reached only by a start that succeeded and still owns the token, so a failed or
        // overtaken one leaves the previous run and its label in place.
        coordinator_ = std::move(coordinator);
        providerLabel_ = resolved.profile.name + labelSeparator + resolved.model;
        runID = id;
    } catch (...) {
        failure = std::current_exception();
    }
    // An overtaken start leaves the token alone, since it may belong to a later start; clearing it
    // would let a third one in beside that one.
    if (stillMine()) startToken_.reset();
    if (failure) std::rethrow_exception(failure);
    // Without a failure the try block ran to its end, so the id is set.
    co_return *runID;
}

Task<std::optional<AgentRunSnapshot>> AIPhoneAgentService::snapshot() { return awaitOnQueue(queue_, snapshotHere()); }

Task<std::optional<AgentRunSnapshot>> AIPhoneAgentService::snapshotHere() {
    const auto coordinator = coordinator_;
    if (!coordinator) co_return std::nullopt;
    auto reading = coordinator->currentSnapshot();
    co_return co_await std::move(reading);
}

Task<bool> AIPhoneAgentService::isStarting() {
    return callOnQueue(queue_, [this] { return startToken_.has_value(); });
}

Task<std::optional<AgentRunSnapshot>> AIPhoneAgentService::cancel(std::optional<UUID> runID) {
    return awaitOnQueue(queue_, cancelHere(runID));
}

Task<std::optional<AgentRunSnapshot>> AIPhoneAgentService::cancelHere(std::optional<UUID> runID) {
    const PhoneAgentCoordinatorError notFound(PhoneAgentCoordinatorError::Kind::runNotFound);
    // A pending start has no id to offer yet, so a cancel naming one cannot mean it and leaves it
    // running. Without an id, clearing the token is the whole cancel: the start notices at its
    // next check and throws CancellationError.
    if (startToken_) {
        if (runID) throw notFound;
        startToken_.reset();
        co_return std::nullopt;
    }
    const auto coordinator = coordinator_;
    if (!coordinator) {
        if (runID) throw notFound;
        co_return std::nullopt;
    }
    if (runID) {
        auto reading = coordinator->currentSnapshot();
        const std::optional<AgentRunSnapshot> current = co_await std::move(reading);
        // Checked before anything is cancelled, so a stale id cannot stop a newer run.
        if (!current || current->id != *runID) throw notFound;
    }
    auto cancelling = coordinator->cancel(runID);
    co_await std::move(cancelling);
    auto reading = coordinator->currentSnapshot();
    co_return co_await std::move(reading);
}

Task<std::string> AIPhoneAgentService::currentProviderLabel() { return awaitOnQueue(queue_, labelHere()); }

Task<std::string> AIPhoneAgentService::labelHere() {
    if (const auto coordinator = coordinator_) {
        auto reading = coordinator->currentSnapshot();
        const std::optional<AgentRunSnapshot> current = co_await std::move(reading);
        // While there is a run record, running or finished, the label is the one stored at its
        // start, so selecting another provider does not rename it.
        if (current) co_return providerLabel_;
    }
    if (const auto profile = selectedProfile_()) {
        // With no model, the name stands alone instead of ending in a separator.
        co_return profile->model.empty() ? profile->name : profile->name + labelSeparator + profile->model;
    }
    // Nothing is selected: this is the initial text until a run has been installed.
    co_return providerLabel_;
}

}  // namespace tessaray
