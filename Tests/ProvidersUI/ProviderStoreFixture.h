#pragma once

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Secrets/InMemorySecretStore.h"
#include "TessarayApp/Providers/AIProviderKeychain.h"
#include "TessarayApp/Providers/AIProviderStore.h"

#include <memory>
#include <optional>
#include <string>

namespace tessaray::testing {

// A provider store on in-memory defaults and secrets, optionally holding a selected remote profile
// with a saved token.
struct ProviderStoreFixture {
    static constexpr const char* service = "test.ai-provider-token";

    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    std::shared_ptr<AIProviderStore> store =
        AIProviderStore::create(UserDefaults::inMemory(), std::make_shared<AIProviderKeychain>(service, secrets));

    // "Remote" on https://api.example.com/v1 with the model "gpt-test", selected, its token saved.
    AIProviderProfile saveRemote(const std::string& token = "sk-saved", bool allowsScreenshots = false) {
        AIProviderProfile profile;
        profile.name = "Remote";
        profile.preset = AIProviderPreset::openAICompatible;
        profile.baseURL = "https://api.example.com/v1";
        profile.model = "gpt-test";
        profile.allowsScreenshots = allowsScreenshots;
        return store->upsert(profile, AIProviderTokenUpdate::replace(token), true);
    }
    std::optional<std::string> savedToken(const AIProviderProfile& profile) const {
        const auto items = secrets->items();
        const auto found = items.find({service, profile.id.lowercaseString()});
        if (found == items.end()) return std::nullopt;
        return found->second;
    }
};

}  // namespace tessaray::testing
