#pragma once

#include "AIProviderConnectionTester.h"
#include "AIProviderStore.h"
#include "OpenAICompatibleChatProvider.h"
#include "Support/Executor.h"
#include "Support/Task.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace tessaray {

struct ResolvedAIProvider {
    AIProviderProfile profile;  // sanitised
    std::string model;
    std::shared_ptr<OpenAICompatibleChatProvider> provider;
};

class AIProviderRuntimeError : public std::exception {
public:
    enum class Kind { unsupportedAdapter, noModel, noProfile, noTokenForAddress };
    static AIProviderRuntimeError unsupportedAdapter(const std::string& identifier);
    static AIProviderRuntimeError noModel(std::string message);
    static AIProviderRuntimeError noProfile();
    // A bearer profile whose saved token belongs to another address: calling the model without
    // a credential would only fail there, or reach it unannounced.
    static AIProviderRuntimeError noTokenForAddress();

    Kind kind() const { return kind_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    AIProviderRuntimeError(Kind kind, std::string description);
    Kind kind_;
    std::string description_;
};

// Turns the selected profile into a ready chat client and keeps the last one while neither the
// profile nor the store's revision changes. Runs as an actor: its work runs one piece at a time
// on its own serial queue, and each call returns to the caller's executor.
class AIProviderRuntimeService {
public:
    static AIProviderRuntimeService& shared();

    explicit AIProviderRuntimeService(std::shared_ptr<AIProviderStore> store);

    // Throws AIProviderCredentialError, AIProviderProfileError or AIProviderRuntimeError; a
    // failure leaves the cache as it was.
    Task<ResolvedAIProvider> resolveSelected(bool force);
    Task<> invalidate();
    // Never throws.
    Task<AIProviderConnectionTestResult> connectionStatus();

    static constexpr const char* noModelMessage = "Select a chat/tool-capable model in AI Provider settings first.";

private:
    ResolvedAIProvider resolveHere(bool force);

    std::shared_ptr<AIProviderStore> store_;
    SerialQueue queue_{"tessaray.ai-provider-runtime"};
    // Touched on queue_ only.
    std::optional<ResolvedAIProvider> cachedResolution_;
    std::optional<AIProviderProfile> cachedProfile_;
    std::optional<std::uint64_t> cachedRevision_;
};

}  // namespace tessaray
