// The sync root on Linux: the folder, the extended-attribute check on the
// store, and the file managers' pins: a line in GTK's bookmarks (Files,
// Nemo, Thunar, the GTK file chooser) and an entry in KDE's places when KDE
// keeps that file.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/base/file.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/drive/cfapi/cfapi.h"
#include "internal/drive/syncroot.h"
#include "internal/drive/syncroot_platform.h"

namespace quelt::drive {

namespace {

Error errnoError(int err) { return Error::New(std::strerror(err)); }

// Reads the file in one go and reports through exists whether it could be opened. A file that
// cannot be opened yields empty text, so callers that must tell a missing file from an empty one
// have to look at exists.
std::string readAll(const std::string& path, bool& exists) {
  std::ifstream in(path, std::ios::binary);
  exists = static_cast<bool>(in);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file:// address for a local path, as GTK and KDE write them.
std::string fileURI(const std::string& path) {
  std::string out = "file://";
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    out += PathEscape(std::string_view(path).substr(at, slash - at));
    if (slash < path.size()) out += '/';
    // For the last segment slash equals the path's length, so this steps past the end and stops
    // the loop.
    at = slash + 1;
  }
  return out;
}

Result<std::string> gtkBookmarks() {
  auto [config, err] = RoamingAppData();
  if (err) return err;
  return JoinPath({config, "gtk-3.0", "bookmarks"});
}

Result<std::string> kdePlaces() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // Only an absolute value counts; an unset, empty or relative one falls back to the folder under
  // home.
  if (data && *data == '/') return std::string(data) + "/user-places.xbel";
  auto [home, err] = HomeDir();
  if (err) return err;
  return home + "/.local/share/user-places.xbel";
}

// The bookmarks without any line for uri; with `add`, one line for it at the end.
std::string editBookmarks(const std::string& text, const std::string& uri, const std::string* add) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    // The address ends at the first space and the rest is the label, so a pin is recognised even
    // after its label was changed. A line without a space is compared whole.
    std::string first = line.substr(0, line.find(' '));
    if (first == uri) continue;
    // Each kept line gets a newline, also a last one that had none, so the added line cannot run
    // into it.
    out += line + "\n";
  }
  if (add) out += *add + "\n";
  return out;
}

// KDE's places without our entry.
std::string withoutPlace(std::string text, const std::string& uri) {
  std::string open = "<bookmark href=\"" + HtmlEscape(uri) + "\"";
  // The search restarts from the top because each erase shifts the text. An entry without its
  // closing tag ends the loop; going on would find the same place forever.
  for (size_t at = text.find(open); at != std::string::npos; at = text.find(open)) {
    size_t end = text.find("</bookmark>", at);
    if (end == std::string::npos) break;
    end += std::strlen("</bookmark>");
    size_t lineStart = text.rfind('\n', at);
    lineStart = lineStart == std::string::npos ? at : lineStart;
    // The cut runs from the newline before the entry through its closing tag and leaves the
    // newline after it. That is exactly what addNavigationPane put in, so adding and then removing
    // gives back the same bytes.
    text.erase(lineStart, end - lineStart);
  }
  return text;
}

}  // namespace

namespace platform {

Error PrepareRoot(const std::string& root) {
  struct stat st {};
  // A dead mount from a crashed run answers ENOTCONN; clear it first.
  if (::stat(root.c_str(), &st) != 0 && errno == ENOTCONN) (void)cfapi::Unmount(root);
  // An absent root also fails the stat above, but with another errno, and is simply created here.
  if (auto err = MakeDirs(root, 0755)) return Wrapf(err, "cannot create %s: %w", root.c_str());
  return {};
}

}  // namespace platform

Result<std::string> volumeFilesystem(const std::string& path) {
  struct statfs sf {};
  // The answer comes from the mounted file system's magic number. One that is not listed is
  // returned as hex text, not as an error, so requireXattrs can still name something in its
  // message.
  if (::statfs(path.c_str(), &sf) != 0) return errnoError(errno);
  switch (static_cast<unsigned long>(sf.f_type)) {
    case 0xEF53: return std::string("ext2/ext3");
    case 0x58465342: return std::string("xfs");
    case 0x9123683E: return std::string("btrfs");
    case 0x01021994: return std::string("tmpfs");
    case 0x4D44: return std::string("vfat");
    case 0x2011BAB0: return std::string("exfat");
    case 0x5346544E: return std::string("ntfs");
    case 0x6969: return std::string("nfs");
    case 0xFF534D42: return std::string("cifs");
    case 0x65735546: return std::string("fuse");
    case 0x794C7630: return std::string("overlayfs");
    case 0x9FA0: return std::string("proc");
    case 0x62656572: return std::string("sysfs");
    case 0x2FC12FC1: return std::string("zfs");
    case 0xF2F52010: return std::string("f2fs");
    default: return Format("0x%lx", static_cast<unsigned long>(sf.f_type));
  }
}

Error requireXattrs(const std::string& path) {
  constexpr const char* kProbe = "user.quelt.probe";
  // Tries a real write of a user attribute, since the file system's name alone does not prove that
  // it takes them. The probe is removed again at once.
  if (::setxattr(path.c_str(), kProbe, "1", 1, 0) == 0) {
    ::removexattr(path.c_str(), kProbe);
    return {};
  }
  // errno is saved first because volumeFilesystem makes its own system call and could overwrite
  // it.
  int e = errno;
  // These codes mean that attributes are not possible here and get the message about the file
  // system. Others, such as a missing path, are passed on as a failed check.
  if (e == ENOTSUP || e == EOPNOTSUPP || e == EPERM) {
    auto [fs, err] = volumeFilesystem(path);
    if (err) fs = "an unknown file system";
    return Errorf("%s is on %s; shared folders need a file system with extended attributes to hold placeholders",
                  path.c_str(), fs.c_str());
  }
  return Wrapf(errnoError(e), "cannot check the file system of %s: %w", path.c_str());
}

Result<std::string> syncRootID() {
  uid_t uid = ::getuid();
  std::string name;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buf(16384, '\0');
  // The fields of pw point into buf, so the name is copied out while buf is alive. A failed lookup
  // or an unknown user leaves it empty: "Quelt!1000!" instead of "Quelt!1000!ana".
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) name = found->pw_name;
  return Format("%s!%u!%s", kProviderName, static_cast<unsigned>(uid), name.c_str());
}

Result<RegistrationInfo> describeRegistration() {
  auto [id, err] = syncRootID();
  if (err) return err;
  auto [root, rerr] = RootPath();
  if (rerr) return rerr;
  bool exists = false;
  // Looks in the store that belongs to RootPath(), whatever root was given to Register.
  std::string text = readAll(cfapi::StoreFor(root) + "/registration.json", exists);
  if (!exists) return Error::New("the sync root is not registered");
  // With exceptions turned off, malformed JSON comes back as a discarded value and is reported as
  // damage.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error::New("the sync root's registration is damaged");
  RegistrationInfo info;
  // Only the display name is read from the record; the ID is worked out afresh for the current
  // user and the icon is the constant.
  info.id = id;
  info.displayName = j.value("providerName", "");
  info.icon = kRootIcon;
  return info;
}

std::vector<std::string> syncRootEntries() {
  auto [info, err] = describeRegistration();
  // No registration and an unreadable one both give an empty list; otherwise there is exactly one
  // entry.
  if (err) return {};
  return {info.id};
}

Error decorate(const std::string& root) { return addNavigationPane(root); }

// GTK comes first and its failures are returned before KDE is tried. For KDE, a missing file or
// one without a closing tag is passed over, and only a failed write is an error.
Error addNavigationPane(const std::string& root) {
  std::string uri = fileURI(root);
  auto [bookmarks, err] = gtkBookmarks();
  if (err) return Wrapf(err, "cannot add the drive to the navigation pane: %w");
  std::string dir = bookmarks.substr(0, bookmarks.rfind('/'));
  if (auto derr = MakeDirs(dir, 0700)) return Wrapf(derr, "cannot add the drive to the navigation pane: %w");
  bool exists = false;
  std::string text = readAll(bookmarks, exists);
  std::string line = uri + " " + kProviderName;
  std::string updated = editBookmarks(text, uri, &line);
  // With our line already last and unchanged the two texts are equal, and registering again does
  // not rewrite the file.
  if (updated != text) {
    if (auto werr = WriteFileAtomic(bookmarks, updated, 0644))
      return Wrapf(werr, "cannot add the drive to the navigation pane: %w");
  }

  // KDE keeps its places in one file, made with its defaults on first use:
  // only an existing one is touched.
  auto [places, perr] = kdePlaces();
  if (perr) return {};
  std::string xbel = readAll(places, exists);
  // An entry that is already there is left alone, with whatever title it has now.
  if (!exists || xbel.find("<bookmark href=\"" + HtmlEscape(uri) + "\"") != std::string::npos) return {};
  // The last closing tag is the end of the document, so the new entry goes in after the existing
  // ones.
  size_t end = xbel.rfind("</xbel>");
  if (end == std::string::npos) return {};
  std::string entry = " <bookmark href=\"" + HtmlEscape(uri) + "\">\n  <title>" + HtmlEscape(kProviderName) +
                      "</title>\n  <info>\n   <metadata owner=\"http://freedesktop.org\">\n    <bookmark:icon name=\"" +
                      kRootIcon + "\"/>\n   </metadata>\n  </info>\n </bookmark>\n";
  xbel.insert(end, entry);
  if (auto werr = WriteFileAtomic(places, xbel, 0644))
    return Wrapf(werr, "cannot describe the drive to the shell: %w");
  return {};
}

// Best effort: nothing is reported, and trouble with one file does not keep the other from being
// tried. Each file is written only if it exists and held our entry or otherwise changed in the
// edit.
void removeNavigationPane(const std::string& root) {
  std::string uri = fileURI(root);
  bool exists = false;
  if (auto [bookmarks, err] = gtkBookmarks(); !err) {
    std::string text = readAll(bookmarks, exists);
    std::string updated = editBookmarks(text, uri, nullptr);
    if (exists && updated != text) (void)WriteFileAtomic(bookmarks, updated, 0644);
  }
  if (auto [places, err] = kdePlaces(); !err) {
    std::string xbel = readAll(places, exists);
    std::string updated = withoutPlace(xbel, uri);
    if (exists && updated != xbel) (void)WriteFileAtomic(places, updated, 0644);
  }
}

}  // namespace quelt::drive
