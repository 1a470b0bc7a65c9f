/*
 * Prints a labelled report on the machine, the registration, the mount and the bookmarks, then
 * runs the supervisor in the foreground. The report functions write through the caller's LogFunc
 * and turn failures into lines of text, so one broken part does not hide the others; Debug is the
 * one that returns an error. Parsing of mountinfo and bookmark text is kept in functions that take
 * strings and touch no system state. Debug prints both reports before starting the supervisor, and
 * a second thread repeats the shell report once the provider runs.
 */
#include "internal/drive/diagnostics.h"

#include <algorithm>
#include <cstdarg>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/drive/cfapi/cfapi.h"
#include "internal/drive/diagnostics_platform.h"
#include "internal/drive/syncroot.h"

namespace quelt::drive {

namespace fs = std::filesystem;

namespace {

// Twelve spaces, the width of a label such as "root:       ", so that follow-up lines align with
// the values.
constexpr const char* kIndent = "            ";
constexpr size_t kListed = 20;

// The format attribute lets the compiler check arguments against fmt, with fmt as parameter 2 and
// the values from 3 on. Strings must be passed with c_str().
void logf(const LogFunc& log, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void logf(const LogFunc& log, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = FormatV(fmt, ap);
  va_end(ap);
  log(line);
}

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unoctal(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash counts as an escape only with three octal digits after it; otherwise it is
    // copied as it stands.
    bool escape = s[i] == '\\' && i + 3 < s.size() &&
                  std::all_of(s.begin() + i + 1, s.begin() + i + 4, [](char c) { return c >= '0' && c <= '7'; });
    if (escape) {
      // For \040 this gives 0 * 64 + 4 * 8 + 0 = 32, a space.
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      // Lands on the last digit; the loop's own increment then moves past it.
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

void reportFilesystem(const std::string& root, const LogFunc& log) {
  // The placeholders live in the store; it is made with the first
  // registration, so before that its nearest existing folder decides.
  std::error_code ec;
  // The walk up ends at the file system root at the latest, where parent_path returns the same
  // path.
  fs::path at = cfapi::StoreFor(root);
  while (!fs::exists(at, ec) && at.has_parent_path() && at != at.parent_path()) at = at.parent_path();
  auto [name, err] = volumeFilesystem(at.string());
  if (err) {
    logf(log, "filesystem: cannot be read: %s", err.c_str());
  } else if (name.empty()) {
    // An empty name without an error is a case of its own: the query went through but gave no
    // answer.
    logf(log, "filesystem: unknown; the volume did not answer");
  } else if (auto xerr = requireXattrs(at.string())) {
    logf(log, "filesystem: %s, which cannot hold placeholders; the drive needs extended attributes (%s)", name.c_str(),
         xerr.c_str());
  } else {
    logf(log, "filesystem: %s at %s, with extended attributes for placeholders", name.c_str(), at.c_str());
  }
}

// Unmounted, the root shows nothing of the shares: what the next mount will
// show is the stored tree, with the records the layer keeps there.
void reportStoredTree(const std::string& root, const LogFunc& log) {
  auto [text, err] = platform::Mountinfo();
  // When mounted, the listing of the root has already shown the contents. If mountinfo cannot be
  // read, the stored tree is listed anyway.
  if (!err && mountAt(text, root)) return;
  std::string tree = cfapi::StoreFor(root) + "/root";
  std::error_code ec;
  if (!fs::is_directory(tree, ec)) return;
  logf(log, "stored:     %s (what the mount shows)", tree.c_str());
  reportContents(tree, log);
}

void reportMount(const std::string& root, const LogFunc& log) {
  auto [text, err] = platform::Mountinfo();
  if (err) {
    logf(log, "mount:      cannot be read: %s", err.c_str());
    return;
  }
  auto m = mountAt(text, root);
  if (!m) {
    // Only the exact type "fuse.quelt" counts as the drive's own mount; anything else at that path
    // is reported with its source.
    logf(log, "mount:      not mounted");
  } else if (m->fstype == "fuse.quelt") {
    logf(log, "mount:      mounted (%s, %s)", m->fstype.c_str(), m->options.c_str());
  } else {
    logf(log, "mount:      SOMETHING ELSE IS MOUNTED THERE: %s from %s", m->fstype.c_str(), m->source.c_str());
  }
}

void reportBookmark(const std::string& root, const LogFunc& log) {
  auto [config, err] = RoamingAppData();
  if (err) {
    logf(log, "bookmark:   cannot be read: %s", err.c_str());
    return;
  }
  std::string path = JoinPath({config, "gtk-3.0", "bookmarks"});
  auto [text, rerr] = ReadFileLimited(path, 1 << 20);
  // A missing bookmarks file is no read failure; it carries on to the "none" line below.
  if (rerr && !IsNotExist(rerr)) {
    logf(log, "bookmark:   %s cannot be read: %s", path.c_str(), rerr.c_str());
    return;
  }
  auto lines = bookmarkLinesFor(text, root);
  if (lines.empty()) logf(log, "bookmark:   none in %s; the side panes do not show the folder", path.c_str());
  for (const auto& line : lines) logf(log, "bookmark:   %s", line.c_str());
}

}  // namespace

std::optional<MountEntry> mountAt(const std::string& mountinfo, const std::string& path) {
  std::optional<MountEntry> found;
  std::istringstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    std::istringstream f(line);
    // Splitting at white space works because mountinfo escapes blanks inside paths.
    std::vector<std::string> w;
    for (std::string word; f >> word;) w.push_back(word);
    auto dash = std::find(w.begin(), w.end(), "-");
    // The number of optional fields varies, so the type and source are found from the "-" and not
    // by a fixed index. In "36 25 0:50 / /mnt/a rw shared:1 - fuse.quelt src rw" the dash is word
    // 7, the type word 8 and the source word 9. The checks guarantee that w[4], w[5], dash[1] and
    // dash[2] exist and that the options come before the dash.
    if (w.size() < 6 || dash == w.end() || w.end() - dash < 3 || dash - w.begin() < 6) continue;
    // The comparison is on exact text after unescaping, so a path with a trailing slash finds
    // nothing.
    if (unoctal(w[4]) != path) continue;
    // No break here: a later line for the same path must replace this one.
    found = MountEntry{dash[1], unoctal(dash[2]), w[5]};
  }
  return found;
}

std::vector<std::string> bookmarkLinesFor(const std::string& text, const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // A bookmark is a URI, optionally followed by a space and a label. Without a space, find
    // returns npos and substr takes the whole line.
    std::string uri = line.substr(0, line.find(' '));
    if (uri.rfind("file://", 0) != 0) continue;
    auto [decoded, err] = PercentDecode(std::string_view(uri).substr(7), UrlPart::Path);
    // Lines that do not decode are skipped; matches are returned whole, label included.
    if (!err && decoded == path) out.push_back(line);
  }
  return out;
}

std::string attributeNames(const EntryMetadata& meta) {
  // Unknown state is tested first, so even a folder gets this text and not "dir".
  if (!meta.stateKnown) return "(placeholder state unavailable)";
  std::string names = meta.dir ? "dir" : "";
  if (!meta.state.empty()) names += (names.empty() ? "" : " ") + meta.state;
  // Only a file without state words reaches the plain-file text; a folder without them gives
  // "dir".
  return names.empty() ? "a plain file, not a placeholder" : names;
}

void reportContents(const std::string& folder, const LogFunc& log) {
  std::error_code ec;
  std::vector<std::string> names;
  // The error_code forms keep a listing failure from throwing. A failed increment ends the loop
  // with ec set, and the names gathered so far are then dropped for the error line.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) {
    logf(log, "%scannot be listed: %s", kIndent, ec.message().c_str());
    return;
  }
  if (names.empty()) {
    logf(log, "%sempty", kIndent);
    return;
  }
  // Directory iteration has no fixed order; sorting makes the shown entries the same from run to
  // run.
  std::sort(names.begin(), names.end());
  // The count covers all entries, though at most 20 are printed: with 23 the last line says "...
  // and 3 more".
  logf(log, "%s%zu entries already there:", kIndent, names.size());
  for (size_t i = 0; i < names.size() && i < kListed; ++i) {
    auto [meta, err] = platform::Entry(folder + "/" + names[i]);
    // An entry that cannot be read costs its own line and the listing goes on.
    if (err) {
      logf(log, "              %-30s cannot be read: %s", names[i].c_str(), err.c_str());
    } else {
      logf(log, "              %-30s %s", names[i].c_str(), attributeNames(meta).c_str());
    }
  }
  if (names.size() > kListed) logf(log, "              ... and %zu more", names.size() - kListed);
}

void reportMachine(const LogFunc& log) {
  // If the path of the executable cannot be found, the line is simply left out.
  if (auto [exe, err] = ExecutablePath(); !err) logf(log, "exe:        %s", exe.c_str());
  auto facts = platform::Machine();
  logf(log, "kernel:     %s", facts.kernel.c_str());
  logf(log, "distro:     %s", facts.distribution.empty() ? "(unknown)" : facts.distribution.c_str());
  if (facts.libfuse.err) {
    logf(log, "libfuse:    NOT loadable: %s", facts.libfuse.err.c_str());
  } else {
    logf(log, "libfuse:    %s", facts.libfuse.value.c_str());
  }
  if (facts.devFuse) {
    logf(log, "/dev/fuse:  NOT usable: %s", facts.devFuse.c_str());
  } else {
    logf(log, "/dev/fuse:  opens for reading and writing");
  }
  if (facts.fusermount.err) {
    logf(log, "fusermount3: %s", facts.fusermount.err.c_str());
  } else {
    logf(log, "fusermount3: %s", facts.fusermount.value.c_str());
  }
  if (auto err = cfapi::Available()) {
    logf(log, "fuse:       NOT usable: %s", err.c_str());
  } else {
    logf(log, "fuse:       usable, and every entry point this client uses resolves");
  }

  auto [root, rerr] = RootPath();
  // Everything below needs the root path, so the report ends here without it.
  if (rerr) {
    logf(log, "root:       cannot be determined: %s", rerr.c_str());
    return;
  }
  logf(log, "root:       %s", root.c_str());
  std::error_code ec;
  auto st = fs::status(root, ec);
  // A missing folder is normal before registration, so it is kept apart from real read errors and
  // handled by the next branch.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    logf(log, "%scannot be read: %s", kIndent, ec.message().c_str());
  } else if (!fs::exists(st)) {
    logf(log, "%snot there yet; it is created when the drive registers", kIndent);
  } else if (!fs::is_directory(st)) {
    logf(log, "%sIN THE WAY: that is a file, not a folder; registration will fail", kIndent);
  } else {
    logf(log, "%sthe folder is there", kIndent);
    reportContents(root, log);
    reportStoredTree(root, log);
  }
  // Runs whatever state the root is in, because the check climbs to an existing folder by itself.
  reportFilesystem(root, log);
}

void reportShell(const LogFunc& log) {
  auto entries = syncRootEntries();
  if (entries.empty()) {
    logf(log, "shell:      no sync roots at all are registered on this machine");
  } else {
    std::string joined;
    for (const auto& e : entries) joined += (joined.empty() ? "" : ", ") + e;
    logf(log, "shell:      %zu sync root(s) registered: %s", entries.size(), joined.c_str());
  }
  auto [id, iderr] = syncRootID();
  if (iderr) {
    logf(log, "sync root:  this session's identity could not be read: %s", iderr.c_str());
    return;
  }
  logf(log, "sync root:  %s", id.c_str());
  auto [root, rerr] = RootPath();
  // The path stays empty when the root is unknown; the branches below test rerr first, so it is
  // not looked up.
  std::string registration = rerr ? "" : cfapi::StoreFor(root) + "/registration.json";
  std::error_code ec;
  if (rerr) {
    logf(log, "%sthe shell has no entry under that name: %s", kIndent, rerr.c_str());
  } else if (!fs::exists(registration, ec)) {
    // Registration is judged by whether this file exists in the store, and only then are its
    // details read.
    logf(log, "%sthe shell has no entry under that name (no %s)", kIndent, registration.c_str());
  } else if (auto [info, err] = describeRegistration(); err) {
    logf(log, "%sthe entry could not be read: %s", kIndent, err.c_str());
  } else {
    logf(log, "%sdisplay name %s, icon %s (%s)", kIndent, Quote(info.displayName).c_str(), Quote(info.icon).c_str(),
         registration.c_str());
    if (info.displayName.empty()) {
      logf(log, "%sno display name on file: the decoration did not take, and", kIndent);
      logf(log, "%sthe file managers will show the folder plainly", kIndent);
    }
  }
  // The mount and the bookmark are both looked up by root path.
  if (rerr) return;
  reportMount(root, log);
  reportBookmark(root, log);
}

void describeOnceRunning(const Context& ctx, const Supervisor& sup, const LogFunc& log) {
  // A steady clock keeps the 90 seconds right even if the system time is changed meanwhile. If the
  // provider never runs, the function returns without printing anything.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!ctx.Done() && std::chrono::steady_clock::now() < deadline) {
    if (sup.Running()) {
      log("");
      log("--- the shell, now that the root is registered ---");
      reportShell(log);
      log("");
      return;
    }
    // A true result ends the function at once, without the report.
    if (ctx.WaitFor(std::chrono::milliseconds(500))) return;
  }
}

Error Debug(const Context& ctx, Supervisor::FeaturesFunc features, std::shared_ptr<phone::DriveRemote> remote,
            LogFunc log) {
  reportMachine(log);
  reportShell(log);
  // features and remote are moved away, but log is passed as it is because the lines below still
  // use it.
  auto [sup, err] = Supervisor::New(std::move(features), std::move(remote), log);
  // Both reports are already printed by now, so a supervisor that cannot be created still leaves a
  // diagnosis.
  if (err) return err;
  sup->SetVerbose(true);
  sup->provider().SetVerbose(true);
  const std::string& root = sup->Root();

  log("");
  logf(log, "Running. Open %s in a file manager and use it; press Ctrl+C to stop.", root.c_str());
  log("NOTE: this process holds the client's presence marker and has no window,");
  log("      so `quelt-client quit` cannot close it and an update will not install");
  log("      while it is here. Stop it when you are done.");
  log("");

  // This context does not derive from ctx, so the helper thread is ended by endTask whatever made
  // Run return.
  auto [taskCtx, endTask] = Context::WithCancel(Context::Background());
  // The thread uses sup and log by reference, so it must be joined before this function returns.
  std::thread look([&, taskCtx = taskCtx] { describeOnceRunning(taskCtx, *sup, log); });
  sup->Run(ctx);
  // Cancelling has to come before the join; otherwise the join could wait out the rest of the 90
  // seconds if the provider never ran.
  endTask();
  look.join();
  // A mount left behind would hide the folder until someone unmounts it.
  Error unmounted = cfapi::Unmount(root);

  log("");
  logf(log, "Stopped. Callbacks delivered: %s", sup->Tally().c_str());
  // The tally is printed first, so it appears even when unmounting failed; that failure is then
  // the function's result.
  if (unmounted) {
    logf(log, "%s could not be unmounted: %s", root.c_str(), unmounted.c_str());
    return unmounted;
  }
  // Taking the mount down does not remove the registration, which is why the closing lines explain
  // what the folder will look like.
  logf(log, "%s is still registered, to a provider that is no longer running.", root.c_str());
  log("It shows as an empty read-only folder (the files stay in the store) until");
  log("the client is started again.");
  return {};
}

}  // namespace quelt::drive
