#include "Platform/Secrets/SecretServiceStore.h"
#include "Support/Environment.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <gtest/gtest.h>

namespace tessaray {
namespace {

// The label the item carries, read back through libsecret itself.
std::string labelOf(const std::string& service, const std::string& account) {
    static const SecretSchema schema = {
        "app.tessaray.GenericPassword",
        SECRET_SCHEMA_NONE,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    GError* error = nullptr;
    GList* found = secret_password_search_sync(&schema, SECRET_SEARCH_ALL, nullptr, &error, "service", service.c_str(),
                                               "account", account.c_str(), nullptr);
    std::string label;
    if (error) {
        label = std::string("error: ") + error->message;
        g_error_free(error);
    }
    if (found) {
        gchar* text = secret_retrievable_get_label(SECRET_RETRIEVABLE(found->data));
        label = text ? text : "";
        g_free(text);
    }
    g_list_free_full(found, g_object_unref);
    return label;
}

// The keyring daemon that the script started has taken the secret service's bus name; asking
// before that would let D-Bus start a second, unconfigured daemon.
bool secretServiceIsUp() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_error_free(error);
        return false;
    }
    bool up = false;
    for (int attempt = 0; attempt < 200 && !up; ++attempt) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
            nullptr, nullptr);
        if (reply) {
            gboolean owned = FALSE;
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
            up = owned;
        }
        if (!up) g_usleep(50 * 1000);
    }
    g_object_unref(bus);
    return up;
}

TEST(ProcessSecretService, StoresReadsReplacesAndDeletesAToken) {
    if (Environment::get("TESSARAY_SECRET_SERVICE_TEST") != "1")
        GTEST_SKIP() << "needs its own secret service: run through Tests/PlatformSecrets/with-secret-service.sh (ctest does)";
    ASSERT_TRUE(secretServiceIsUp()) << "the keyring daemon never took org.freedesktop.secrets";
    auto& store = *SecretServiceStore::shared();
    const std::string service = "app.tessaray.test-token";
    const std::string account = "0f8fad5b-d9cb-469f-a165-70867728950e";

    EXPECT_EQ(store.find(service, account), std::nullopt);
    EXPECT_NO_THROW(store.remove(service, account));

    store.store(service, account, "sk-first");
    EXPECT_EQ(store.find(service, account), "sk-first");
    EXPECT_EQ(labelOf(service, account), service + "/" + account);
    store.store(service, account, std::string("sk-\0second", 10));
    EXPECT_EQ(store.find(service, account), std::string("sk-\0second", 10));
    EXPECT_EQ(store.find(service, "another-account"), std::nullopt);
    EXPECT_EQ(store.find("another.service", account), std::nullopt);

    store.remove(service, account);
    EXPECT_EQ(store.find(service, account), std::nullopt);
}

}  // namespace
}  // namespace tessaray
