// dconf's writer service on the desktop user's session bus: the proxy keys go to the user's
// store as one change set in one method call, instead of a `gsettings set` process per key.
#include <gio/gio.h>

#include <string>

#include "platform/linux/gnome_proxy.hpp"
#include "platform/user_bus.hpp"

namespace corvane::platform {
namespace {

constexpr const char* kDconfService = "ca.desrt.dconf";
constexpr const char* kDconfWriter = "/ca/desrt/dconf/Writer/user";
constexpr const char* kDconfInterface = "ca.desrt.dconf.Writer";
constexpr int kCallTimeoutMs = 10'000;  // the first call starts dconf-service

std::string env_value(const runtime::RunAs& user, std::string_view key) {
  for (const auto& e : user.environment)
    if (e.size() > key.size() && e.starts_with(key) && e[key.size()] == '=') return e.substr(key.size() + 1);
  return {};
}

// The address GDBus itself would take for the session bus of that environment.
std::string session_bus_address(const runtime::RunAs& user) {
  if (auto address = env_value(user, "DBUS_SESSION_BUS_ADDRESS"); !address.empty()) return address;
  if (auto runtime_dir = env_value(user, "XDG_RUNTIME_DIR"); !runtime_dir.empty())
    return "unix:path=" + runtime_dir + "/bus";
  return {};
}

std::string take_message(GError* error, const char* otherwise) {
  std::string why = error ? error->message : otherwise;
  if (error) g_error_free(error);
  return why;
}

// A private connection to `address`, authenticated as `uid`: the bus lets in only its own user.
Result<GDBusConnection*> connect_as(const std::string& address, uid_t uid) {
  GError* error = nullptr;
  GDBusConnection* bus = nullptr;
  auto made = run_as_bus_user(uid, [&] {
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  });
  if (!made) return std::unexpected(made.error());
  if (!bus)
    return std::unexpected(
        Error(Error::Code::io, "cannot reach the session bus at " + address + ": " + take_message(error, "no bus")));
  return bus;
}

GVariant* change_set(const std::vector<DconfValue>& values) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{smv}"));
  for (const auto& v : values) {
    GVariant* value = std::holds_alternative<int>(v.value)
                          ? g_variant_new_int32(std::get<int>(v.value))
                          : g_variant_new_string(std::get<std::string>(v.value).c_str());
    g_variant_builder_add(&builder, "{smv}", v.path.c_str(), value);
  }
  return g_variant_ref_sink(g_variant_builder_end(&builder));
}

class SessionBusDconf final : public DconfWriter {
 public:
  Result<void> change(const runtime::RunAs& user, const std::vector<DconfValue>& values) override {
    const std::string address = session_bus_address(user);
    if (address.empty())
      return std::unexpected(Error(Error::Code::not_found, "no session bus address in the desktop user's environment"));
    auto bus = connect_as(address, user.uid);
    if (!bus) return std::unexpected(bus.error());
    // The writer takes the change set serialised, as dconf's own clients send it.
    GVariant* set = change_set(values);
    GVariant* blob = g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, g_variant_get_data(set),
                                             g_variant_get_size(set), TRUE,
                                             reinterpret_cast<GDestroyNotify>(g_variant_unref), set);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(*bus, kDconfService, kDconfWriter, kDconfInterface, "Change",
                                                  g_variant_new_tuple(&blob, 1), G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    g_dbus_connection_close_sync(*bus, nullptr, nullptr);
    g_object_unref(*bus);
    if (!reply) return std::unexpected(Error(Error::Code::io, "dconf refused the change: " + take_message(error, "")));
    g_variant_unref(reply);
    return {};
  }
};

}  // namespace

std::shared_ptr<DconfWriter> session_bus_dconf() { return std::make_shared<SessionBusDconf>(); }

}  // namespace corvane::platform
