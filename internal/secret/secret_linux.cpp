// The credential store on Linux: the Secret Service of the session bus
// (GNOME Keyring, KWallet, KeePassXC, ...) through libsecret. Only the
// Secret Service calls are used, never libsecret's local-file backend, so a
// session without a keyring has no store rather than a weaker one.
#include <libsecret/secret.h>

#include <mutex>

#include "internal/secret/secret_platform.h"

namespace quelt::secret::platform {

namespace {

const SecretSchema kSchema = {
    "com.tessorn.QueltClient.Credential",
    SECRET_SCHEMA_NONE,
    {
        {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// libsecret keeps one shared service object; calls are serialised here so
// that its (re)connection is never raced.
std::mutex mu;
SecretService* service = nullptr;

Error fromGError(GError* e) {
  std::string msg = (e && e->message && *e->message) ? e->message : "unknown error";
  if (e) g_error_free(e);
  return Error::New(msg);
}

// The service, connected and with an open session, or nullptr and why.
SecretService* connect(std::string& problem) {
  if (service) {
    // A keyring that went away since: forget it and look again.
    gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service));
    if (owner) {
      g_free(owner);
      return service;
    }
    g_object_unref(service);
    service = nullptr;
    secret_service_disconnect();
  }
  GError* err = nullptr;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (!s) {
    problem = "no Secret Service answers in this session (" + fromGError(err).message() + ")";
    return nullptr;
  }
  service = s;
  return service;
}

GHashTable* attributes(const std::string& target, const std::string* user) {
  GHashTable* a = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(a, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
  if (user) g_hash_table_insert(a, const_cast<char*>("user"), const_cast<char*>(user->c_str()));
  return a;
}

}  // namespace

bool Available(std::string& problem) {
  std::lock_guard<std::mutex> lock(mu);
  return connect(problem) != nullptr;
}

Error Write(const std::string& target, const std::string& user, std::string_view blob) {
  std::lock_guard<std::mutex> lock(mu);
  std::string problem;
  SecretService* s = connect(problem);
  if (!s) return Error::New(problem);
  GHashTable* attrs = attributes(target, &user);
  SecretValue* value = secret_value_new(blob.data(), static_cast<gssize>(blob.size()), "application/octet-stream");
  GError* err = nullptr;
  // The same attributes replace the existing item rather than adding one.
  gboolean ok = secret_service_store_sync(s, &kSchema, attrs, SECRET_COLLECTION_DEFAULT, target.c_str(), value,
                                          nullptr, &err);
  secret_value_unref(value);
  g_hash_table_unref(attrs);
  if (!ok) return fromGError(err);
  return {};
}

Error Read(const std::string& target, bool& found, std::string& blob) {
  std::lock_guard<std::mutex> lock(mu);
  found = false;
  blob.clear();
  std::string problem;
  SecretService* s = connect(problem);
  if (!s) return Error::New(problem);
  GHashTable* attrs = attributes(target, nullptr);
  GError* err = nullptr;
  SecretValue* value = secret_service_lookup_sync(s, &kSchema, attrs, nullptr, &err);
  g_hash_table_unref(attrs);
  if (err) {
    if (value) secret_value_unref(value);
    return fromGError(err);
  }
  if (!value) return {};
  gsize len = 0;
  const gchar* data = secret_value_get(value, &len);
  found = true;
  if (data && len) blob.assign(data, len);
  secret_value_unref(value);
  return {};
}

Error Delete(const std::string& target, bool& deleted) {
  std::lock_guard<std::mutex> lock(mu);
  deleted = false;
  std::string problem;
  SecretService* s = connect(problem);
  if (!s) return Error::New(problem);
  GHashTable* attrs = attributes(target, nullptr);
  GError* err = nullptr;
  gboolean ok = secret_service_clear_sync(s, &kSchema, attrs, nullptr, &err);
  g_hash_table_unref(attrs);
  if (err) return fromGError(err);
  deleted = ok;
  return {};
}

}  // namespace quelt::secret::platform
