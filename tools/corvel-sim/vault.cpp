// The Cofra vault: a snapshot of folders and records and the operations on
// them. Secrets leave only sealed for the page's transport key.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "internal/base/encoding.h"
#include "tools/corvel-sim/sim_internal.h"
#include "tools/corvel-sim/vault.h"

namespace quelt::corvelsim {

// The build gives the page the same value (static/CMakeLists.txt).
#ifndef QUELT_VAULT_TRANSPORT_LABEL
#error "QUELT_VAULT_TRANSPORT_LABEL comes from the build"
#endif
// Holds a vault in memory for each user, seeded with demo data, and serves it through two
// handlers. One lists folders and records with the user's rights but only flags for the secrets;
// the other runs the operation named in a JSON body. Both hold the state's mutex while they use
// the vault. An operation looks up its target, checks the input and applies its change, then
// answers. Stored secrets and one-time codes go out through seal, which picks the envelope by the
// form of the page's key. The functions at the end expose the same sealing with fixed inputs.
const char kVaultTransportLabel[] = QUELT_VAULT_TRANSPORT_LABEL;
// sizeof counts the terminating NUL, hence the - 1. The label opens the HKDF info, so both sides
// need identical bytes or they derive different keys; its fixed length puts the page's point at
// offset 24.
static_assert(sizeof(kVaultTransportLabel) - 1 == 24);

namespace {

using SysClock = std::chrono::system_clock;

// An empty parentId means the top level.
struct Folder {
  std::string id, name, parentId, owner;
};
// An empty folderId places the record outside any folder, and an empty otpSecret means it has no
// one-time codes. The history grows at the end, so the oldest entry is first.
struct Record {
  std::string id, name, url, login, notes, folderId, owner, secret, otpSecret;
  std::vector<std::pair<std::string, std::string>> history;  // (when, old secret)
};
// Entries are built by position, so the order read, update, create, del must match the lists in
// makeDemo and in op's aclSet.
struct AclEntry {
  std::string principalType, principal;
  bool read = true, update = false, create = false, del = false;
};

struct Vault {
  std::vector<Folder> folders;
  std::vector<Record> records;
  std::map<std::string, std::vector<AclEntry>> acl;  // "folder:<id>" or "record:<id>"
  int seq = 0;
  // Folders and records share one counter that only grows, so a number is not given out twice even
  // after a removal: after the seed value 10, a new record is r11 and a folder made next is f12.
  std::string next(const char* prefix) { return Format("%s%d", prefix, ++seq); }
};

// A missing key and a value of another type both come back empty, so {"name": 5} is refused as
// "required" just like no name at all.
std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Vault* makeDemo(const std::string& user) {
  auto* v = new Vault();
  std::string colleague = "anna.ferri";
  v->folders = {{"f1", "Infrastructure", "", user},
                {"f2", "Network", "f1", user},
                {"f3", "Suppliers", "", user},
                {"f4", "Office (shared)", "", colleague}};
  // Starting above the numbers in the demo ids keeps generated ids from colliding with them.
  v->seq = 10;
  v->records = {
      {"r1", "Core switch", "https://switch.example.internal", "admin", "Serial console: 9600 8N1", "f2", user,
       "Vq7!mR2#pL9x", "", {}},
      {"r2", "Corvel appliance", "https://corvel.example.internal", "administrator", "", "f1", user, "c0rvel-Admin-24",
       "JBSWY3DPEHPK3PXP", {{IsoUTC(SysClock::now() - std::chrono::hours(24 * 40)), "old-admin-2023"}}},
      {"r3", "Supplier portal", "https://portal.supplier.example", user + "@example.com", "Orders above 5k need approval.",
       "f3", user, "Sp-8841-qz", "GEZDGNBVGY3TQOJQ", {}},
      {"r4", "Guest Wi-Fi", "", "", "Changed every quarter.", "f4", colleague, "welcome-guest-Q4", "", {}},
      {"r5", "Bank (personal)", "https://bank.example", user, "", "", user, "correct horse battery staple", "", {}},
  };
  v->acl["folder:f4"] = {{"user", user, true, false, false, false}, {"group", "office", true, true, false, false}};
  return v;
}

// The owner has every right whatever the list says. Otherwise the first entry for this user
// decides, even when it grants less than the fallback at the end.
Json permissions(const Vault& v, const std::string& user, const std::string& owner, const std::string& key) {
  if (EqualFoldASCII(owner, user)) return Json{{"read", true}, {"update", true}, {"create", true}, {"delete", true}};
  auto it = v.acl.find(key);
  if (it != v.acl.end()) {
    for (auto& e : it->second) {
      if (e.principalType == "user" && EqualFoldASCII(e.principal, user))
        return Json{{"read", e.read}, {"update", e.update}, {"create", e.create}, {"delete", e.del}};
    }
  }
  return Json{{"read", true}, {"update", false}, {"create", false}, {"delete", false}};
}

bool may(const Vault& v, const std::string& user, const std::string& owner, const std::string& key, const char* what) {
  // The right is looked up by its JSON name, so it is "delete" and not "del"; an unknown name
  // counts as not granted.
  return permissions(v, user, owner, key).value(what, false);
}

// Records in a shared folder follow the folder's rights.
std::string recordKey(const Record& r) { return r.folderId.empty() ? "record:" + r.id : "folder:" + r.folderId; }

// ---- transport sealing -----------------------------------------------------

template <class T, void (*F)(T*)>
struct Free {
  // The release function is a template argument, so the deleter holds no state and each OpenSSL
  // type gets its own matching unique_ptr.
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using PCtx = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Result<std::string> aesGcm(std::string_view key, std::string_view iv, std::string_view plain) {
  // AES-256 takes a 32-byte key, and 12 bytes is GCM's default IV length, so the context needs no
  // call to set another. Callers with fixed inputs get an error here instead of a read past a
  // short buffer.
  if (key.size() != 32 || iv.size() != 12) return Error::New("vault: sealing failed");
  std::unique_ptr<EVP_CIPHER_CTX, Free<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>> ctx(EVP_CIPHER_CTX_new());
  // GCM ciphertext is as long as the plaintext; the extra 16 bytes are for the tag, written
  // straight after it.
  std::string out(plain.size() + 16, '\0');
  int n = 0, m = 0;
  auto* u = reinterpret_cast<unsigned char*>(out.data());
  // The order is fixed: the tag exists only once the final step has run. The short-circuit stops
  // at the first failure.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(iv)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), u, &n, bytes(plain), int(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), u + n, &m) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, u + n + m) != 1)
    return Error::New("vault: sealing failed");
  out.resize(size_t(n + m) + 16);
  // The IV goes in front because the receiver needs it to decrypt. The layout is IV, ciphertext,
  // tag, so 5 bytes of plaintext become 12 + 5 + 16 = 33.
  return std::string(iv) + out;
}

Result<PKey> publicKey(std::string_view point) {
  // The parameters only point at the caller's bytes, so point must stay alive until the import
  // below is done.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  PCtx fctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  // The import also fails for bytes that are no point on the curve. That yields "invalid", the
  // same word seal uses for a malformed key.
  if (!fctx || EVP_PKEY_fromdata_init(fctx.get()) != 1 ||
      EVP_PKEY_fromdata(fctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1)
    return Error::New("invalid");
  return PKey(raw);
}

// A key pair from a fixed private scalar; OpenSSL does not compute the public
// half on import, so it is multiplied out here.
Result<PKey> keyPair(std::string_view scalar) {
  std::unique_ptr<EC_GROUP, Free<EC_GROUP, EC_GROUP_free>> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  // The scalar is read as a big-endian number.
  std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>> d(BN_bin2bn(bytes(scalar), int(scalar.size()), nullptr));
  if (!group || !d) return Error::New("vault: no key");
  std::unique_ptr<EC_POINT, Free<EC_POINT, EC_POINT_free>> q(EC_POINT_new(group.get()));
  unsigned char point[65];
  // With the other point and factor null, this computes d times the curve's generator. The
  // uncompressed form is 65 bytes: a marker byte and two 32-byte coordinates.
  if (!q || EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, point, sizeof point, nullptr) != 65)
    return Error::New("vault: no key");
  std::unique_ptr<OSSL_PARAM_BLD, Free<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>> bld(OSSL_PARAM_BLD_new());
  // The builder keeps references to d and point rather than copies, so both must live until
  // OSSL_PARAM_BLD_to_param has run.
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) != 1)
    return Error::New("vault: no key");
  std::unique_ptr<OSSL_PARAM, Free<OSSL_PARAM, OSSL_PARAM_free>> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PCtx fctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !fctx || EVP_PKEY_fromdata_init(fctx.get()) != 1 ||
      EVP_PKEY_fromdata(fctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return Error::New("vault: no key");
  return PKey(raw);
}

// The envelope is the byte 2, the ephemeral public point, then aesGcm's output. A 20-byte password
// gives 1 + 65 + 12 + 20 + 16 = 114 bytes, or 152 characters once seal has encoded it. The older
// envelope has no leading version byte or point.
Result<std::string> sealV2(std::string_view pagePoint, std::string_view plain, EVP_PKEY* eph, std::string_view iv) {
  auto [peer, perr] = publicKey(pagePoint);
  if (perr) return perr;
  unsigned char point[65];
  size_t plen = 0;
  // The ephemeral point is sent along, since the page needs it with its own private key to reach
  // the same shared secret. It also serves as the HKDF salt.
  if (EVP_PKEY_get_octet_string_param(eph, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &plen) != 1 ||
      plen != 65)
    return Error::New("vault: no public point");
  PCtx dctx(EVP_PKEY_CTX_new(eph, nullptr));
  unsigned char secret[32];
  size_t slen = sizeof secret;
  // For this curve the shared secret is one 32-byte coordinate, so any other length is treated as
  // a failure.
  if (!dctx || EVP_PKEY_derive_init(dctx.get()) != 1 || EVP_PKEY_derive_set_peer(dctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(dctx.get(), secret, &slen) != 1 || slen != 32)
    return Error::New("invalid");
  // The info is 24 label bytes plus the 65-byte point, 89 in all, which ties the derived key to
  // this page key. Building a string from the view keeps zero bytes inside the point.
  std::string info = std::string(kVaultTransportLabel) + std::string(pagePoint);
  std::unique_ptr<EVP_KDF, Free<EVP_KDF, EVP_KDF_free>> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  std::unique_ptr<EVP_KDF_CTX, Free<EVP_KDF_CTX, EVP_KDF_CTX_free>> kctx(EVP_KDF_CTX_new(kdf.get()));
  // These entries borrow secret, point and info, which must stay unchanged until EVP_KDF_derive
  // returns. Salt and info must match what the page uses, or the tag check fails there.
  OSSL_PARAM kp[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
                     OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret, 32),
                     OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, point, 65),
                     OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
                     OSSL_PARAM_construct_end()};
  unsigned char key[32];
  if (!kctx || EVP_KDF_derive(kctx.get(), key, sizeof key, kp) != 1) return Error::New("vault: key derivation failed");
  auto [sealed, err] = aesGcm(std::string_view(reinterpret_cast<char*>(key), 32), iv, plain);
  if (err) return err;
  return std::string(1, '\x02') + std::string(reinterpret_cast<char*>(point), 65) + sealed;
}

// The hash runs over the key's characters, not over decoded bytes, so the same hex in upper and
// lower case gives two different keys.
std::string v1Key(std::string_view keyText) {
  auto d = Sha256(keyText);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// The value sealed for the page's transport key, Base64; "invalid" for a
// key of neither form.
Result<std::string> seal(const std::string& transportKey, const std::string& plain) {
  // Each value needs its own IV: under the older transport one page key always gives the same AES
  // key, and repeating an IV under one GCM key breaks its protection. The history operation calls
  // this once per entry for that reason.
  auto [iv, ierr] = RandomBytes(12);
  if (ierr) return ierr;
  if (transportKey.rfind("p256.", 0) == 0) {
    auto [point, err] = Base64URLDecode(transportKey.substr(5));
    // Only the uncompressed form is accepted: 65 bytes led by 4. A compressed point has 33 bytes
    // and is refused.
    if (err || point.size() != 65 || point[0] != 4) return Error::New("invalid");
    // CORVEL_SIM_VAULT_SEALING=v1 plays an appliance of the older transport,
    // which seals even for a key pair under SHA-256 of the key's text.
    if (const char* older = getenv("CORVEL_SIM_VAULT_SEALING"); older && std::string(older) == "v1") {
      auto [s, serr] = aesGcm(v1Key(transportKey), iv, plain);
      if (serr) return serr;
      return Base64Encode(s);
    }
    // Each value gets a fresh ephemeral pair, and its private half is freed on return, so two
    // seals of one secret share no key.
    PKey eph(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!eph) return Error::New("vault: no key");
    auto [s, serr] = sealV2(point, plain, eph.get(), iv);
    if (serr) return serr;
    return Base64Encode(s);
  }
  // Decoding only proves that the 64 characters are hex; the key itself comes from the text
  // through v1Key.
  if (transportKey.size() == 64 && !HexDecode(transportKey).err) {
    auto [s, err] = aesGcm(v1Key(transportKey), iv, plain);
    if (err) return err;
    return Base64Encode(s);
  }
  return Error::New("invalid");
}

// ---- one-time codes --------------------------------------------------------

std::string base32Decode(std::string s) {
  if (auto p = s.find("secret="); s.rfind("otpauth://", 0) == 0 && p != std::string::npos) {
    s = s.substr(p + 7);
    s = s.substr(0, s.find('&'));
  }
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  // Characters outside A-Z and 2-7 are skipped, so spaces, hyphens and "=" padding do no harm, and
  // lower case counts as upper.
  for (char ch : s) {
    char c = char(toupper(static_cast<unsigned char>(ch)));
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else continue;
    buf = (buf << 5) | uint32_t(v);
    bits += 5;
    // Each character adds 5 bits and a byte is taken once 8 are waiting. "MY" is 12 and 24, so buf
    // is 408 with 10 bits; 408 >> 2 is 102, the letter f, and 2 bits remain. At most 12 bits are
    // ever pending, so old bits shifted out of buf are already used.
    if (bits >= 8) {
      out += char((buf >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  // Fewer than 8 leftover bits are dropped. Text without at least two valid characters gives an
  // empty result, which op refuses as an OTP secret.
  return out;
}

std::string totp(const std::string& secret, time_t now) {
  std::string key = base32Decode(secret);
  // The code changes every 30 seconds: times 30 to 59 give counter 1, and 60 starts counter 2.
  uint64_t counter = uint64_t(now / 30);
  unsigned char msg[8];
  // The counter is hashed as 8 bytes, most significant first, so the loop fills from the end.
  for (int i = 7; i >= 0; i--, counter >>= 8) msg[i] = counter & 0xff;
  unsigned char mac[20];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), int(key.size()), msg, 8, mac, &len);
  // The low four bits of the last byte choose where to read. The offset is at most 15, so the four
  // bytes end at index 18, inside the 20-byte MAC. Masking with 0x7f leaves a 31-bit number.
  int off = mac[19] & 0xf;
  uint32_t code = (uint32_t(mac[off] & 0x7f) << 24) | (uint32_t(mac[off + 1]) << 16) | (uint32_t(mac[off + 2]) << 8) |
                  mac[off + 3];
  // The last six decimal digits are the code, with leading zeros kept: 1200004321 becomes
  // "004321".
  return Format("%06u", code % 1000000);
}

// ---- handlers --------------------------------------------------------------

Vault& data(Call& c) {
  // The user's name is part of the key, so changes to one user's vault do not reach another's. The
  // reference points into shared state, so callers take c.st.mu first and keep it while they use
  // the result.
  return c.st.area<Vault>("vault:" + c.user, [&] { return makeDemo(c.user); });
}

// Prefers the account's own spelling of the name. The demo data is seeded with c.user, which may
// differ in case, so owners are compared with EqualFoldASCII.
std::string displayUser(Call& c) {
  auto* a = c.st.account(c.user);
  return a ? a->user : c.user;
}

void snapshot(Call& c) {
  std::lock_guard lock(c.st.mu);
  auto& v = data(c);
  std::string user = displayUser(c);
  Json folders = Json::array(), records = Json::array();
  for (auto& f : v.folders) {
    folders.push_back(Json{{"id", f.id}, {"name", f.name}, {"parentId", f.parentId}, {"owner", f.owner},
                           {"permissions", permissions(v, user, f.owner, "folder:" + f.id)}});
  }
  for (auto& r : v.records) {
    // hasOtp and hasSecret stand in for the values, which must not be added here: this answer is
    // not sealed.
    records.push_back(Json{{"id", r.id}, {"name", r.name}, {"url", r.url}, {"login", r.login}, {"notes", r.notes},
                           {"folderId", r.folderId}, {"owner", r.owner}, {"hasOtp", !r.otpSecret.empty()},
                           {"hasSecret", !r.secret.empty()},
                           {"permissions", permissions(v, user, r.owner, recordKey(r))}});
  }
  Json users = Json::array();
  for (auto& [k, a] : c.st.accounts) users.push_back(a.user);
  users.push_back("anna.ferri");
  users.push_back("marco.bellini");
  c.resp.SendJson(200, Json{{"addcConfigured", true},
                            {"configured", true},
                            {"username", user},
                            {"folders", folders},
                            {"records", records},
                            {"folderOps", Json{{"create", true}, {"rename", true}, {"delete", true}, {"move", true}}},
                            {"allUserIds", users},
                            {"allGroupIds", Json::array({"office", "it", "management"})}});
}

// The word appears under its field and as the message: an empty name gives errors {"name":
// "required"} and message "required". It returns void so that op can refuse and leave in one
// statement.
void refuse(Call& c, const std::string& field, const std::string& word, int status = 400) {
  c.resp.SendJson(status, Json{{"phase", "validation-error"}, {"errors", Json{{field, word}}}, {"message", word}});
}

// The existence checks come first, then one block for each operation, and a block that matches
// always returns. Refusals are sent as answers, so callers see no error value.
void op(Call& c) {
  auto [body, perr] = JsonParse(c.req.body);
  if (perr || !body.is_object()) return refuse(c, "body", "badRequest");
  std::lock_guard lock(c.st.mu);
  auto& v = data(c);
  std::string user = displayUser(c), name = str(body, "op"), id = str(body, "id");
  // Both iterators point into vectors that some operations grow or shrink. After a push_back or
  // erase they must be looked up again or not used.
  auto record = std::find_if(v.records.begin(), v.records.end(), [&](auto& r) { return r.id == id; });
  auto folder = std::find_if(v.folders.begin(), v.folders.end(), [&](auto& f) { return f.id == id; });
  // The empty id stands for the top level, so it counts as existing.
  auto folderExists = [&](const std::string& fid) {
    return fid.empty() || std::any_of(v.folders.begin(), v.folders.end(), [&](auto& f) { return f.id == fid; });
  };
  // If seal fails for whatever reason, the page is told its transport key is invalid. The caller's
  // extra fields, such as the phase, are sent only on success.
  auto sealed = [&](const std::string& value, Json extra) {
    auto [s, err] = seal(str(body, "transportKey"), value);
    if (err) return refuse(c, "transportKey", "invalid");
    extra["value"] = s;
    c.resp.SendJson(200, extra);
  };
  // Extra fields are merged over the phase, so one named "phase" would replace "ok".
  auto ok = [&](Json extra = Json::object()) {
    Json out{{"phase", "ok"}};
    for (auto& [k, val] : extra.items()) out[k] = val;
    c.resp.SendJson(200, out);
  };
  // The blocks for these names use record without testing it again. A new operation that works on
  // an existing record must be listed here, or it could dereference the end iterator.
  bool needsRecord = name == "update" || name == "remove" || name == "reveal" || name == "otp" || name == "otpRemove" ||
                     name == "history";
  if (needsRecord && record == v.records.end()) return refuse(c, "id", "notFound", 404);
  // Being listed here also puts an operation through the shared rights check further down.
  bool needsFolder = name == "renameFolder" || name == "deleteFolder" || name == "moveFolder";
  if (needsFolder && folder == v.folders.end()) return refuse(c, "id", "notFound", 404);

  if (name == "create" || name == "update") {
    std::string folderId = str(body, "folderId");
    if (str(body, "name").empty()) return refuse(c, "name", "required");
    if (!folderExists(folderId)) return refuse(c, "folderId", "notFound");
    // A new place needs the right to create there.
    auto target = std::find_if(v.folders.begin(), v.folders.end(), [&](auto& f) { return f.id == folderId; });
    // On create, record is the end iterator, so the name test must come first to keep it from
    // being dereferenced. An empty folderId finds no target and needs no right. In the demo data,
    // moving r1 from f2 to f4 is refused with 403, since the user may only read f4.
    bool moving = name == "create" || folderId != record->folderId;
    if (moving && target != v.folders.end() && !may(v, user, target->owner, "folder:" + target->id, "create"))
      return refuse(c, "folderId", "forbidden", 403);
    if (name == "create") {
      Record r;
      r.id = v.next("r");
      r.owner = user;
      v.records.push_back(r);
      // push_back may move the vector's storage, so the iterator is taken afresh for the
      // assignments below.
      record = v.records.end() - 1;
    } else if (!may(v, user, record->owner, recordKey(*record), "update")) {
      // This is decided while folderId still holds the old folder. An edit needs the update right
      // where the record is now, and a move needs the create right at the target as well.
      return refuse(c, "id", "forbidden", 403);
    }
    record->name = str(body, "name");
    record->url = str(body, "url");
    record->login = str(body, "login");
    record->notes = str(body, "notes");
    record->folderId = folderId;
    // An empty secret keeps the stored one, so a form never has to hold it.
    if (!str(body, "secret").empty() && str(body, "secret") != record->secret) {
      if (!record->secret.empty()) record->history.emplace_back(IsoUTC(SysClock::now()), record->secret);
      record->secret = str(body, "secret");
    }
    // Empty keeps the stored OTP secret, as with the password; only otpRemove clears it.
    if (!str(body, "otpSecret").empty()) {
      if (base32Decode(str(body, "otpSecret")).empty()) return refuse(c, "otpSecret", "invalid");
      record->otpSecret = str(body, "otpSecret");
    }
    return ok(Json{{"id", record->id}});
  }
  if (name == "remove") {
    if (!may(v, user, record->owner, recordKey(*record), "delete")) return refuse(c, "id", "forbidden", 403);
    // Erasing invalidates record, so nothing may use it after this line.
    v.records.erase(record);
    return ok();
  }
  if (name == "reveal") {
    // A missing field means the secret, the only field this operation gives out.
    if (str(body, "field") != "secret" && !str(body, "field").empty()) return refuse(c, "field", "invalid");
    return sealed(record->secret, Json{{"phase", "revealed"}});
  }
  // The result is not stored; the page has to send it back with a create or update to keep it.
  if (name == "generate") {
    // I, O, l, 0 and 1 are left out because they are easily mistaken for one another.
    static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789!#%+-=?@";
    // A missing length or one that is not an integer, such as "12" in quotes, counts as 20. The
    // clamp then turns 3 into 8 and 1000 into 128.
    int64_t length = body.contains("length") && body["length"].is_number_integer() ? body["length"].get<int64_t>() : 20;
    length = std::clamp<int64_t>(length, 8, 128);
    auto [bytes, err] = RandomBytes(size_t(length));
    if (err) return refuse(c, "op", "unavailable", 500);
    std::string pw;
    // The array's size includes the terminating NUL, and the - 1 keeps it out of passwords.
    // Reading each byte as unsigned keeps the index from going negative.
    for (unsigned char b : bytes) pw += alphabet[b % (sizeof alphabet - 1)];
    if (str(body, "transportKey").empty()) return c.resp.SendJson(200, Json{{"phase", "generated"}, {"password", pw}});
    return sealed(pw, Json{{"phase", "generated"}});
  }
  if (name == "otp") {
    if (record->otpSecret.empty()) return refuse(c, "id", "noOtp");
    // The clock is read once so that the code and the remaining seconds belong to the same period.
    // At second 65 the page gets 25 seconds, and at an exact multiple of 30 the full 30.
    time_t now = time(nullptr);
    return sealed(totp(record->otpSecret, now), Json{{"phase", "otp"}, {"period", 30}, {"remaining", 30 - now % 30}});
  }
  if (name == "otpRemove") {
    if (!may(v, user, record->owner, recordKey(*record), "update")) return refuse(c, "id", "forbidden", 403);
    record->otpSecret.clear();
    return ok();
  }
  if (name == "history") {
    Json entries = Json::array();
    // Walking backwards puts the most recently replaced secret first. Each entry is sealed on its
    // own, and one failure refuses the whole answer.
    for (auto it = record->history.rbegin(); it != record->history.rend(); ++it) {
      auto [s, err] = seal(str(body, "transportKey"), it->second);
      if (err) return refuse(c, "transportKey", "invalid");
      entries.push_back(Json{{"at", it->first}, {"by", record->owner}, {"value", s}});
    }
    return c.resp.SendJson(200, Json{{"phase", "history"}, {"entries", entries}});
  }
  if (name == "createFolder") {
    std::string fname = str(body, "folderName");
    if (fname.empty()) return refuse(c, "folderName", "required");
    if (!folderExists(str(body, "parentId"))) return refuse(c, "parentId", "notFound");
    Folder f{v.next("f"), fname, str(body, "parentId"), user};
    v.folders.push_back(f);
    return ok(Json{{"id", f.id}});
  }
  // needsFolder is tested first because folder may be the end iterator for other operations.
  // Renaming and moving both need the update right.
  if (needsFolder && !may(v, user, folder->owner, "folder:" + folder->id, name == "deleteFolder" ? "delete" : "update"))
    return refuse(c, "id", "forbidden", 403);
  if (name == "renameFolder") {
    if (str(body, "folderName").empty()) return refuse(c, "folderName", "required");
    folder->name = str(body, "folderName");
    return ok();
  }
  if (name == "deleteFolder") {
    // Looking at direct children is enough, since anything deeper sits in a subfolder that is
    // itself a direct child.
    bool used = std::any_of(v.records.begin(), v.records.end(), [&](auto& r) { return r.folderId == id; }) ||
                std::any_of(v.folders.begin(), v.folders.end(), [&](auto& f) { return f.parentId == id; });
    if (used) return refuse(c, "id", "notEmpty", 409);
    v.folders.erase(folder);
    return ok();
  }
  if (name == "moveFolder") {
    std::string parent = str(body, "parentId");
    if (!folderExists(parent)) return refuse(c, "parentId", "notFound");
    // A folder cannot move below itself.
    for (std::string p = parent; !p.empty();) {
      if (p == id) return refuse(c, "parentId", "loop");
      auto f = std::find_if(v.folders.begin(), v.folders.end(), [&](auto& x) { return x.id == p; });
      p = f == v.folders.end() ? "" : f->parentId;
    }
    folder->parentId = parent;
    return ok();
  }
  if (name == "aclList" || name == "aclSet" || name == "aclRemove") {
    std::string type = str(body, "resourceType"), rid = str(body, "resourceId");
    if (type != "folder" && type != "record") return refuse(c, "resourceType", "invalid");
    std::string key = type + ":" + rid;
    if (name != "aclList") {
      std::string owner;
      if (type == "folder") {
        auto f = std::find_if(v.folders.begin(), v.folders.end(), [&](auto& x) { return x.id == rid; });
        if (f == v.folders.end()) return refuse(c, "resourceId", "notFound", 404);
        owner = f->owner;
      } else {
        auto r = std::find_if(v.records.begin(), v.records.end(), [&](auto& x) { return x.id == rid; });
        if (r == v.records.end()) return refuse(c, "resourceId", "notFound", 404);
        owner = r->owner;
      }
      // Only the resource's owner may change its list; an update right granted by an entry is not
      // enough.
      if (!EqualFoldASCII(owner, user)) return refuse(c, "resourceId", "forbidden", 403);
      std::string ptype = str(body, "principalType"), principal = str(body, "principal");
      if ((ptype != "user" && ptype != "group") || principal.empty()) return refuse(c, "principal", "required");
      auto& list = v.acl[key];
      // Any entry for the same principal goes first, so aclSet replaces rather than adds, and
      // aclRemove is this step alone. Removing an absent entry is no error.
      list.erase(std::remove_if(list.begin(), list.end(),
                                [&](auto& e) { return e.principalType == ptype && e.principal == principal; }),
                 list.end());
      if (name == "aclSet") {
        // A missing or non-boolean flag counts as false. An entry with no flags set is still
        // stored, and for a user it denies reading, whereas with no entry permissions falls back
        // to read.
        auto flag = [&](const char* k) { return body.contains(k) && body[k].is_boolean() && body[k].get<bool>(); };
        list.push_back({ptype, principal, flag("read"), flag("update"), flag("create"), flag("delete")});
      }
    }
    // All three operations answer with the list as it now stands, so a change needs no second
    // request.
    Json entries = Json::array();
    for (auto& e : v.acl[key]) {
      entries.push_back(Json{{"principalType", e.principalType}, {"principal", e.principal}, {"read", e.read},
                             {"update", e.update}, {"create", e.create}, {"delete", e.del}});
    }
    return c.resp.SendJson(200, Json{{"phase", "acl"}, {"entries", entries}});
  }
  // Reached only when no block above recognised the name.
  refuse(c, "op", "unknown");
}

}  // namespace

// The same inputs give the same bytes, as the scalar and IV replace the random ones seal draws.
// The result is the raw envelope, not Base64.
Result<std::string> VaultSealV2With(std::string_view pagePoint, std::string_view plain, std::string_view ephemeralScalar,
                                    std::string_view iv) {
  auto [eph, err] = keyPair(ephemeralScalar);
  if (err) return err;
  return sealV2(pagePoint, plain, eph.get(), iv);
}

// Takes the key text as it is, without seal's check of its form, and returns raw bytes: IV,
// ciphertext and tag.
Result<std::string> VaultSealV1With(std::string_view keyText, std::string_view plain, std::string_view iv) {
  return aesGcm(v1Key(keyText), iv, plain);
}

// Gives the public point of a scalar in the form VaultSealV2With takes as pagePoint. In base64url
// after "p256." it is a transport key that seal accepts.
Result<std::string> VaultP256Point(std::string_view scalar) {
  auto [k, err] = keyPair(scalar);
  if (err) return err;
  unsigned char point[65];
  size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(k.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &n) != 1 ||
      n != 65)
    return Error::New("vault: no public point");
  return std::string(reinterpret_cast<char*>(point), 65);
}

// Both handlers choose the vault by c.user, so both routes ask for a session.
void AddVaultRoutes(Sim::State& st) {
  st.routes.push_back({"GET", "/api/cofra/snapshot", false, Guard::Session, snapshot});
  st.routes.push_back({"POST", "/api/cofra/op", false, Guard::Session, op});
}

}  // namespace quelt::corvelsim
