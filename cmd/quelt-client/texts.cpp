/*
 * Builds the shell's user-visible wording in Italian or English and cuts text to a length counted
 * in UTF-16 units. The notices come in two forms: one takes the language as an argument, and a
 * shorter overload asks UserLanguageItalian on every call and passes the answer on. No state is
 * kept here, so a changed environment shows in the next notice.
 */
#include "cmd/quelt-client/texts.h"

#include <cstdlib>

#include "internal/base/encoding.h"
#include "internal/base/errors.h"

namespace quelt::shell {

std::string TruncateUTF16(std::string_view text, size_t n) {
  std::string out;
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t cp;
    std::string_view piece;
    if (DecodeUTF8(text, i, cp)) {
      piece = text.substr(start, i - start);
    } else {
      // Restarting from start, wherever the failed decode left i, makes one bad byte cost one step
      // and one U+FFFD, and guarantees that the loop moves on.
      i = start + 1;
      cp = 0xFFFD;
      piece = "\xEF\xBF\xBD";
    }
    size_t need = cp > 0xFFFF ? 2 : 1;  // a surrogate pair takes two units
    // Stops at the first character that does not fit instead of trying shorter ones after it. With
    // n = 3, "ab" and an emoji need 2 + 2 units, so the result is "ab".
    if (units + need > n) break;
    units += need;
    out.append(piece);
  }
  return out;
}

bool LocaleItalian(std::string_view locale) {
  if (locale.size() < 2 || locale.substr(0, 2) != "it") return false;
  // The code must end or meet a separator after "it": "it_IT.UTF-8" and "it:en" match, "ita" does
  // not.
  return locale.size() == 2 || locale[2] == '_' || locale[2] == '.' || locale[2] == '@' || locale[2] == ':';
}

bool UserLanguageItalian() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = getenv(name);
    // An empty variable counts as unset. The first non-empty one settles it even when it is not
    // Italian: LANGUAGE=en with LANG=it_IT gives false.
    if (v && *v) return LocaleItalian(v);
  }
  return false;
}

std::pair<std::string, std::string> trayLabels(bool italian) {
  if (italian) return {"Apri", "Esci"};
  return {"Open", "Exit"};
}

std::string lastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Without this case the search below would find the slash at 0 and return an empty name. "///"
  // ends here as "/", while "a/b//" goes on as "a/b" and gives "b".
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::pair<std::string, std::string> driveFullNotice(std::string_view folder, bool italian) {
  // The copy supplies the terminating null that %s needs and a string_view does not promise.
  std::string f(folder);
  if (italian) {
    return {"Cartella condivisa piena",
            Format("In «%s» non c'è più spazio: le modifiche restano su questo PC e vengono inviate quando c'è di "
                   "nuovo posto. Libera spazio o chiedi all'amministratore.",
                   f.c_str())};
  }
  return {"Shared folder full",
          Format("“%s” has no room left: your changes stay on this PC and are sent once there is room again. Free "
                 "some space or ask your administrator.",
                 f.c_str())};
}

std::pair<std::string, std::string> driveConflictNotice(std::string_view path, std::string_view kept, bool italian) {
  std::string p = lastElement(path), k = lastElement(kept);
  if (italian) {
    return {"Modifiche in conflitto",
            Format("«%s» è stato modificato o eliminato da un'altra parte mentre lo modificavi qui: la tua versione è "
                   "stata salvata accanto come «%s».",
                   p.c_str(), k.c_str())};
  }
  return {"Conflicting changes",
          Format("“%s” was changed or removed elsewhere while you were editing it here: your version was saved beside "
                 "it as “%s”.",
                 p.c_str(), k.c_str())};
}

std::pair<std::string, std::string> driveFullNotice(std::string_view folder) {
  return driveFullNotice(folder, UserLanguageItalian());
}
std::pair<std::string, std::string> driveConflictNotice(std::string_view path, std::string_view kept) {
  return driveConflictNotice(path, kept, UserLanguageItalian());
}

std::pair<std::string, std::string> driveRepairNotice(std::string_view path, std::string_view movedTo, bool italian) {
  // Only the damaged file is cut to its name; the destination stays whole so the user can find the
  // copy.
  std::string p = lastElement(path), to(movedTo);
  if (italian) {
    return {"File danneggiato messo da parte",
            Format("«%s» non era più leggibile come file condiviso: la copia di questo PC è stata spostata in %s e "
                   "al suo posto torna la versione della cartella condivisa.",
                   p.c_str(), to.c_str())};
  }
  return {"Damaged file set aside",
          Format("“%s” could no longer be read as a shared file: this PC's copy was moved to %s and the shared "
                 "folder's version takes its place.",
                 p.c_str(), to.c_str())};
}

std::pair<std::string, std::string> driveRepairNotice(std::string_view path, std::string_view movedTo) {
  return driveRepairNotice(path, movedTo, UserLanguageItalian());
}

}  // namespace quelt::shell
