#include "SecretServiceStore.h"

#include <libsecret/secret.h>

namespace tessaray {

namespace {

const SecretSchema* schema() {
    static const SecretSchema value = {
        "app.tessaray.GenericPassword",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &value;
}

// Throws the GError (and frees it) when there is one.
void check(GError* error) {
    if (!error) return;
    SecretStoreError failure(error->code, error->message ? error->message : "");
    g_error_free(error);
    throw failure;
}

}  // namespace

std::shared_ptr<SecretServiceStore> SecretServiceStore::shared() {
    static const auto store = std::make_shared<SecretServiceStore>();
    return store;
}

std::optional<std::string> SecretServiceStore::find(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                            "account", account.c_str(), nullptr);
    check(error);
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string secret(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    return secret;
}

void SecretServiceStore::store(const std::string& service, const std::string& account, const std::string& secret) {
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    const std::string label = service + "/" + account;
    GError* error = nullptr;
    secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error,
                                      "service", service.c_str(), "account", account.c_str(), nullptr);
    secret_value_unref(value);
    check(error);
}

void SecretServiceStore::remove(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    // False without an error means there was nothing to delete.
    secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                               nullptr);
    check(error);
}

}  // namespace tessaray
