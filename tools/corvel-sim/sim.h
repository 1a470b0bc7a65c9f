// corvel-sim: a development Corvel appliance on loopback, served over real
// TLS. Tests start it in-process; the corvel-sim program serves it until it
// is killed. Everything it knows lives in memory and is lost when it stops.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/json.h"

namespace quelt::corvelsim {

// The info label of the vault's transport sealing (HKDF, version 2 form):
// 24 ASCII bytes the page must use too.
extern const char kVaultTransportLabel[];

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;     // 0: any free port
  std::string basePath;  // "" or e.g. "/corvel": every route lives below it
  std::string user = "demo";
  // The demo account's password; empty: a random one, readable with Password()
  // and printed by the program.
  std::string password;
  bool useCA = false;  // leaf issued by a test CA (CACertPEM) instead of self-signed
  bool sso = false;    // single sign-on discovery answers enabled
  std::string displayName = "Demo User";
  // Log one line per request ("sim: GET /path 200") to this function when set.
  std::function<void(const std::string&)> log;
  // The PBX's secure WebSocket (an echo service at "/pabx/ws") on a listener
  // of its own, with a certificate of its own.
  bool pbx = true;
  uint16_t pbxPort = 0;    // 0: any free port
  bool pbxUseCA = false;   // PBX leaf issued by the test CA instead of self-signed
  // Shared folders: one folder per share below this folder. Empty: a
  // temporary folder with demo shares, removed when the sim stops.
  std::string filesRoot;
  int64_t filesBlockSize = 1 << 20;  // of the block digests
  // The demo shares at realistic scale too: "Projects/Many files" with
  // 10,000 small files and "Projects/Large.bin" of filesLargeSize bytes
  // (sparse, a marked 4 KiB block at every MiB). Only with the demo shares.
  bool filesScale = false;
  int64_t filesLargeSize = int64_t(1) << 30;
  // Added before every files request is answered (benchmarks).
  int filesLatencyMs = 0;
  // One line per request: method, path with its query, the Range header
  // ("-" without one) and the status ("0" when the connection was cut).
  std::function<void(const std::string&)> requestLog;
  // The client's update download server: the packages in this folder under
  // "/updates/", and "/updates/manifest.json" listing them (newest first)
  // unless the folder has a manifest.json of its own. Empty: none.
  std::string updatesDir;
};

class Sim {
 public:
  static Result<std::unique_ptr<Sim>> Start(Options opts);
  ~Sim();  // stops and joins
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  std::string Addr() const;     // "127.0.0.1:port"
  uint16_t Port() const;
  std::string BaseURL() const;  // "https://127.0.0.1:port" + basePath
  std::string BasePath() const;
  std::string User() const;
  std::string Password() const;  // the demo account's current password

  // Certificates.
  std::string CACertPEM() const;        // the test CA (tests write it to a file for SSL_CERT_FILE)
  std::string LeafCertPEM() const;
  std::string LeafFingerprint() const;  // SHA-256 of the leaf's DER, 64 lower-case hex digits
  // A new key and leaf (self-signed, or issued by the test CA) for the
  // following handshakes; open connections are dropped so clients meet it at
  // once, as they would meet a replaced appliance.
  void RotateCertificate(bool useCA);
  // Closes every open connection (clients reconnect and handshake again).
  void DropConnections();

  // Faults, matched on the request path below the base path (the longest
  // matching prefix wins). status != 0 answers that status with a JSON error
  // body; delayMs waits before answering; cutBody sends the headers and half
  // the body, then closes the connection; times counts matching requests
  // (-1: always; 0 removes the fault).
  struct Fault {
    int status = 0;
    int delayMs = 0;
    bool cutBody = false;
    int times = -1;
  };
  void SetFault(const std::string& pathPrefix, Fault f);
  void ClearFaults();

  // Requests received, in order (the most recent 10,000 or more are kept).
  // path is the full path as sent (base path included), query the raw
  // query, headers in arrival order.
  struct Logged {
    std::string method, path, query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status = 0;  // what the sim answered (0: connection cut)
  };
  std::vector<Logged> Requests() const;
  // Requests whose path (below the base path) starts with prefix.
  std::vector<Logged> RequestsTo(const std::string& prefix) const;
  void ClearRequests();

  // Accounts. The demo account exists from the start; more can be added
  // (another user signs in through single sign-on: "wrongUser").
  void AddUser(const std::string& user, const std::string& password, const std::string& displayName = "");
  void SetPassword(const std::string& user, const std::string& password);
  // Features of an account (keys vpn, phone, groupware, cofra, drive, notes, tasks).
  void SetFeatures(const std::string& user, Json features);
  // The softphone configuration answered to the account (configured,
  // extension, password, displayName, iceServers).
  void SetSoftphone(const std::string& user, Json account);

  // Sessions.
  void ExpireSessions();   // every session cookie stops working
  int LiveSessions() const;
  // Without a live session, API routes answer 401 (default) or, when set, a
  // 302 redirect to the login form.
  void SetRedirectWithoutSession(bool redirect);

  // Unlock: "" checks the password for real (five wrong ones in a row give
  // "tooManyAttempts"); "ok", "invalid" or "tooManyAttempts" force the outcome.
  // Setting it (or a password) starts the count of wrong passwords again.
  void SetUnlockOutcome(const std::string& outcome);
  int Unlocks() const;  // unlock requests received

  // Single sign-on.
  void SetSSO(bool enabled);
  // Forces the error code of every token exchange ("off", "refused",
  // "wrongUser", "unknownUser", or any other word); "" stops forcing.
  void SetExchangeError(const std::string& code);
  // Refresh tokens are replaced at every refresh grant (default true).
  void SetRotateRefreshTokens(bool rotate);
  // A valid refresh token for user, as a completed sign-in would have left.
  std::string IssueRefreshToken(const std::string& user);
  void RevokeRefreshTokens();
  // What the identity provider's page does when the user approves: takes the
  // authorization URL the client built and returns the address the browser
  // is sent back to (the callback with code, state and iss). user empty: the
  // demo account. An invalid request comes back as an error.
  Result<std::string> ApproveSignIn(const std::string& authorizationURL, const std::string& user = "");
  // Same, the user refusing: the callback gets error=access_denied.
  Result<std::string> DenySignIn(const std::string& authorizationURL);

  // Chat: the chat configuration and a Matrix homeserver behind base path +
  // "/chat". Every account has chat unless switched off; the first use of an
  // account gives it a token, the shared demo room and a direct conversation.
  std::string ChatServerName() const;                     // the server part of ids
  std::string ChatUserId(const std::string& user) const;  // "@demo:127.0.0.1"
  // Without chat the configuration answers 404 and the account's token stops
  // working.
  void SetChatEnabled(const std::string& user, bool enabled);
  std::string ChatToken(const std::string& user);  // the token the configuration hands out
  // A new token: the old one answers 401 from now on.
  std::string RotateChatToken(const std::string& user);
  // The current token answers 401 but the configuration keeps handing it out,
  // so every renewal fails, until RotateChatToken.
  void RevokeChatToken(const std::string& user);
  int ChatConfigRequests() const;  // GETs of the chat configuration
  Json ChatConfigPosts(const std::string& user) const;  // objects posted to it, in order
  Json ChatPushers(const std::string& user) const;      // pushers set, as posted
  std::vector<std::string> ChatRooms(const std::string& user);  // rooms the account has joined
  // A message from sender (a user id or a local part, made a member when it
  // is not one) into a room; wakes waiting syncs. The event id.
  Result<std::string> PostChatMessage(const std::string& roomId, const std::string& sender, const std::string& text);
  // Largest media upload accepted (default 100 MiB); larger ones get 413.
  void SetChatMaxUpload(size_t bytes);

  // PBX. Empty address and fingerprint when Options::pbx is off.
  std::string PBXAddr() const;  // "127.0.0.1:port"
  uint16_t PBXPort() const;
  std::string PBXFingerprint() const;  // SHA-256 of the PBX leaf's DER, lower-case hex
  std::string PBXCertPEM() const;
  // Every request the PBX listener received, in order.
  struct PBXRequest {
    std::string method, target;      // target: path and query
    std::vector<std::string> lines;  // the request line, then each header line as received, in order
    std::vector<std::pair<std::string, std::string>> headers;
    int status = 0;  // what was answered (101 when upgraded); 0: nothing (silent)
  };
  std::vector<PBXRequest> PBXUpgrades() const;
  void ClearPBXUpgrades();
  // Silent: TCP and TLS are accepted, the upgrade request is read and never
  // answered (until ClosePBXConnections or the end).
  void SetPBXSilent(bool silent);
  // Drops every PBX connection at once, WebSockets included, without a close
  // frame, as a broken path would.
  void ClosePBXConnections();
  int PBXSessions() const;  // WebSocket sessions open now

  // Shared folders (the files API). Paths are share-relative with "/".
  std::string FilesRoot() const;  // real path of the folder holding the shares
  // Uploads that would take the share's files beyond bytes answer 507
  // "noSpace"; a negative value removes the quota.
  void SetFilesQuota(const std::string& share, int64_t bytes);
  // Every files request of user answers 409 {"unavailable": reason}; an
  // empty reason makes shared folders available again.
  void SetFilesUnavailable(const std::string& user, const std::string& reason);
  void SetFilesHashes(bool offered);    // off: op=hashes answers 400 {}
  void SetFilesPatches(bool accepted);  // off: patch uploads answer 415
  void SetFilesBlockSize(int64_t bytes);
  void SetFilesLatency(int ms);
  // A busy entry refuses changes with 423 "busy"; a read-only one is listed
  // as readOnly and refuses changes (and, for a folder, changes of what it
  // holds) with 403 "denied".
  void SetFilesBusy(const std::string& share, const std::string& path, bool busy);
  void SetFilesReadOnly(const std::string& share, const std::string& path, bool readOnly);

  struct State;

 private:
  Sim() = default;
  std::shared_ptr<State> st_;
};

}  // namespace quelt::corvelsim
