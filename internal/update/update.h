// The service's update checker: reads the release manifest, downloads and
// verifies a newer installer into the staging folder, and starts it when the
// desktop client asks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/update/types.h"

namespace quelt::update {

// "updating is turned off on this computer by its administrator"
extern const Error ErrDisabled;
// "no update is staged"
extern const Error ErrNotStaged;

inline constexpr const char* kDefaultProduct = "quelt-client-linux";
inline constexpr Duration kDefaultInterval = std::chrono::hours(6);
inline constexpr Duration kDefaultClientTimeout = std::chrono::minutes(15);
inline constexpr int64_t kManifestLimit = 4194304;         // 4 MiB
inline constexpr int64_t kInstallerLimit = 268435457;      // 256 MiB and one byte
inline constexpr int64_t kSetAsideAttempts = 3;
inline constexpr const char* kStagedFile = "staged.json";

// The manifest address built into this program.
std::string DefaultManifestURL();

// How the checker reaches the download server.
struct HttpClient {
  Duration timeout{};  // whole request; zero: 15 minutes
  // Trust store file; empty: $SSL_CERT_FILE when set, else the system's.
  std::string caFile;
};

struct Options {
  std::string Running;      // required: the running program's version
  std::string Dir;          // required: the staging folder
  std::string ManifestURL;  // empty: DefaultManifestURL()
  std::string Product;      // empty: kDefaultProduct
  Duration Interval{};      // zero or negative: 6 hours
  HttpClient Client;
  std::function<bool()> Disabled;  // empty: never disabled
  // The command the staged package is installed with; its path is added as
  // the last argument. Empty: DefaultInstaller().
  std::vector<std::string> Installer;
};

// What is staged: the record kept in staged.json.
struct Staged {
  std::string version;
  std::string sha256;
  std::string file;
  int64_t attempts = 0;
};
Json ToJson(const Staged& s);
Error FromJson(const Json& j, Staged& s);

class Checker : public Updater, public std::enable_shared_from_this<Checker> {
 public:
  static Result<std::shared_ptr<Checker>> New(Options opts);

  // Checks after a random first wait and then every Interval, until ctx ends.
  void Run(const Context& ctx);
  // One check in the caller's task; nothing (and no error) when one is running.
  Error CheckNow(const Context& ctx);
  // One check in a task of its own with a 20-minute limit.
  void CheckAsync() override;

  update::State State();
  update::State GetState() override { return State(); }
  // Whether the staged update could be installed now.
  Error CanApply() override;
  // Counts an attempt and starts installing the staged package. The outcome
  // shows in State: nothing staged once it is installed, the error otherwise.
  Error Apply() override;

  const Options& options() const { return opts_; }
  // The staged record, if any (attempts included, set aside or not).
  std::optional<Staged> staged();

  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

 private:
  explicit Checker(Options opts) : opts_(std::move(opts)) {}

  bool disabled() const { return opts_.Disabled && opts_.Disabled(); }
  bool beginCheck();
  void endCheck();
  Error check(const Context& ctx);
  Result<Release> fetchRelease(const Context& ctx);
  Error download(const Context& ctx, const Release& rel);
  Error verifyStaged(const Staged& rec) const;
  // Opens the record's file and checks it through that descriptor; the
  // caller closes it.
  Result<File> openVerified(const Staged& rec) const;
  void loadStaged();
  Error writeStaged(const Staged& rec) const;
  void sweep();
  void publish();
  void forget();
  Result<Staged> applicable();
  Error spendAttempt(const Staged& rec);
  // Runs the installer on a private copy of the checked package and records
  // how it ended.
  Error install(const Staged& rec, const File& staged);
  void installed(const Staged& rec, int code, const std::string& output);
  void removeOldCopies();
  std::string userAgent() const { return "quelt-client/" + opts_.Running; }

  Options opts_;
  std::mutex mu_;
  update::State state_;  // without `disabled`
  std::optional<Staged> have_;
};

// The machine policy: true when DisableAutoUpdate is a non-zero integer.
bool Disabled();
// The folder of the running program file.
Result<std::string> InstallDir();
// Where the service stages updates: /var/lib/quelt-client/update for a
// program installed under /usr (by its package), else the folder "update"
// beside the program.
Result<std::string> StagingDir();

// The first visible entry for product in the manifest, validated.
Result<Release> PickRelease(std::string_view manifest, const std::string& product);
// True when both versions parse and a is greater than b.
bool Newer(const std::string& a, const std::string& b);
// Dotted non-negative decimal numbers; nullopt when the text is not one.
std::optional<std::vector<int64_t>> parseVersion(std::string_view text);
// The release's file resolved against the manifest's address.
Result<std::string> DownloadURL(const Release& rel, const std::string& manifestURL);
// The rules a chosen release must pass before anything is downloaded.
Error validate(const Release& rel);
// The staged package's file name for a version:
// quelt-client_<version>_<architecture>.deb.
std::string InstallerName(const std::string& version);
// apt-get (or dpkg where apt-get is missing) installing a package file
// without questions, keeping changed configuration files.
std::vector<std::string> DefaultInstaller();
// Starts installer with the package's path. Under systemd it runs in a
// transient scope of its own, so stopping or restarting the service (which
// the package's scripts do) does not end it. Standard output and error come
// through the returned pipe; the caller waits for the process.
Result<PipedProcess> startInstaller(const std::vector<std::string>& installer, const std::string& package);

}  // namespace quelt::update
