// Groupware routes with demo data: address books, calendars with events
// (recurring series expanded), tasks, notes and the notes board. Each account
// gets its own copy, made on first use and dated around the current day.
#include <algorithm>
#include <array>

#include "tools/corvel-sim/sim_internal.h"

namespace quelt::corvelsim {

namespace {

using SysClock = std::chrono::system_clock;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;

// The type tells apart events and tasks, which share one calendar collection. The data object
// carries "href" and "etag" next to the item's own fields, and for contacts, tasks and notes it is
// sent to the client as it stands.
struct Item {
  std::string type;  // "contact", "event", "task", "note"
  Json data;
};

// The order list and the items map must hold the same hrefs. listItems reads items[h] for each
// href in order, and operator[] would quietly add an empty Item for one left behind, so a delete
// has to touch both.
struct Collection {
  std::string kind;  // "contacts", "calendar", "notes"
  // Sent unchanged by collections(). Its "writable" flag decides whether changeItem accepts a
  // change.
  Json meta;
  std::vector<std::string> order;  // hrefs in creation order
  std::map<std::string, Item> items;
};

// Everything one account owns. The handlers share it between requests, so they take the state's
// mutex before they read or change it.
struct Groupware {
  std::vector<std::string> order;
  std::map<std::string, Collection> cols;
  std::map<std::string, std::string> photos;  // contact href -> PNG
  // Maps a note's uid, not its href, to its place as x, y, w and h.
  Json board = Json::object();
  // Counts up for demo uids and for etags. Since each etag takes a new number, an old etag cannot
  // match a changed item.
  int seq = 0;
};

// A missing key and a value that is not a string both read as an empty string, so callers need
// just one check for either case.
std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// ---- a small PNG for contact photos ------------------------------------

uint32_t crc32(const std::string& s) {
  // Built once, on the first call. Entry n is the CRC of the single byte n, worked out bit by bit
  // with the reflected CRC-32 polynomial.
  static std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; n++) {
      uint32_t c = n;
      for (int k = 0; k < 8; k++) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  // The register starts as all ones and is inverted at the end, as PNG's CRC requires. Each step
  // uses the low byte to pick a table entry.
  uint32_t c = 0xffffffffu;
  for (unsigned char b : s) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

// Writes the highest byte first, the order PNG uses for its lengths, sizes and checksums and zlib
// for its closing checksum. The 48 of the image size becomes 00 00 00 30.
void be32(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; i--) out += char((v >> (i * 8)) & 0xff);
}

// The length counts the data alone, while the CRC covers the type and the data. That is why both
// are joined in body before the sum is taken.
void chunk(std::string& png, const char* type, const std::string& data) {
  be32(png, uint32_t(data.size()));
  std::string body = std::string(type) + data;
  png += body;
  be32(png, crc32(body));
}

// A square avatar in one colour with a lighter disc, stored uncompressed.
std::string avatarPNG(uint8_t r, uint8_t g, uint8_t b) {
  // Each row takes 1 + 48 * 3 = 145 bytes, so raw is 6960 bytes long. One stored block holds at
  // most 65535, which limits n to 147 unless the data is split into several blocks.
  const int n = 48;
  std::string raw;
  for (int y = 0; y < n; y++) {
    // Each PNG row begins with a filter byte; 0 means the pixels follow unfiltered.
    raw += char(0);
    for (int x = 0; x < n; x++) {
      int dx = x - n / 2, dy = y - n / 2 + 4;
      // The first test draws a circle around x 24, y 20 with a radius of about 10. The second
      // fills columns 8 to 40 from row 35 down, so the result looks like a head and shoulders.
      bool disc = dx * dx + dy * dy < 110 || (y > 34 && dx * dx < 260);
      raw += char(disc ? 240 : r);
      raw += char(disc ? 240 : g);
      raw += char(disc ? 240 : b);
    }
  }
  std::string z = "\x78\x01";  // zlib header, one stored block
  // Marks the block as the last one and as stored, not compressed.
  z += char(1);
  // A stored block gives its length low byte first, followed by the same two bytes inverted. A
  // decoder rejects the block if the pairs do not match.
  uint16_t len = uint16_t(raw.size());
  z += char(len & 0xff);
  z += char(len >> 8);
  z += char(~len & 0xff);
  z += char((~len >> 8) & 0xff);
  z += raw;
  // Adler-32 over the uncompressed bytes, which closes the zlib stream. The loop reads unsigned
  // char because a signed 240 would count as -16 and spoil the sum.
  uint32_t a = 1, bb = 0;
  for (unsigned char ch : raw) {
    a = (a + ch) % 65521;
    bb = (bb + a) % 65521;
  }
  be32(z, (bb << 16) | a);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  be32(ihdr, n);
  be32(ihdr, n);
  // The explicit length keeps the zero bytes, which would otherwise end the string early. The
  // values mean 8 bits per channel, RGB colour, and the standard compression and filter methods
  // without interlacing.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

// ---- demo data -------------------------------------------------------------

std::string dateOf(SysClock::time_point t) { return IsoUTC(t).substr(0, 10); }

// Midnight UTC of the current day, the base for the relative demo dates.
SysClock::time_point today() {
  auto now = SysClock::now();
  return std::chrono::floor<days>(now);
}

// A large account for the front-end benchmark: 10,000 contacts, 2,000
// events in the current month and 5,000 notes.
template <typename Add>
void addLarge(Groupware& g, const std::string& book, const std::string& cal, const std::string& notes, Add& add) {
  static const char* first[] = {"Anna", "Marco", "Giulia", "Luca", "Sofia", "Matteo", "Chiara", "Paolo", "Émile", "Zoë"};
  static const char* last[] = {"Rossi", "Bianchi", "Conti", "Esposito", "Ricci", "Marino", "Greco", "Bruno", "Ødegaard", "Łukasiewicz"};
  for (int i = 0; i < 10000; i++) {
    // The first name changes with each i and the last name every ten, which gives 100 pairs. The
    // number makes each full name different: i = 123 gives "Luca Conti 123".
    std::string f = first[i % 10], l = std::string(last[(i / 10) % 10]) + Format(" %d", i);
    add(book, "contact",
        Json{{"fn", f + " " + l}, {"first", f}, {"last", l}, {"org", Format("Company %d", i % 97)},
             {"phones", Json::array({Json{{"type", "work"}, {"value", Format("+39 02 %07d", i)}}})},
             {"emails", Json::array({Json{{"type", "work"}, {"value", Format("person%d@example.com", i)}}})}});
  }
  auto now = SysClock::now();
  time_t tt = SysClock::to_time_t(now);
  struct tm tm;
  gmtime_r(&tt, &tm);
  // Going back to the first day at 00:00 UTC gives the month's start, which timegm turns into a
  // time again without using the local time zone.
  tm.tm_mday = 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  auto monthStart = SysClock::from_time_t(timegm(&tm));
  for (int i = 0; i < 2000; i++) {
    // Using 28 days keeps the events inside any month, February included. For i = 101 the result
    // is the 18th at 12:15: day offset 17, hour 7 + 5, quarter 1.
    auto s = monthStart + days(i % 28) + hours(7 + i % 12) + minutes(i % 4 * 15);
    add(cal, "event", Json{{"summary", Format("Meeting %d", i)}, {"location", Format("Room %d", i % 12)},
                           {"start", IsoUTC(s)}, {"end", IsoUTC(s + minutes(30))}, {"allDay", false}, {"tzid", "Europe/Rome"}});
  }
  auto created = IsoUTC(now - days(30));
  for (int i = 0; i < 5000; i++) {
    add(notes, "note", Json{{"uid", Format("bulk-%d", i)}, {"title", Format("Note %d", i)},
                            {"text", Format("Line one of note %d\n- [ ] item\n- [x] done", i)},
                            {"color", i % 3 ? "khaki" : "lightblue"}, {"created", created}, {"updated", created}});
  }
  (void)g;
}

// Collections must be added before their items, and the passes that fill in note and task fields
// come after the small demo set. The user's name is normalised by LowerUser before it goes into
// the hrefs.
Groupware* makeDemo(const std::string& user) {
  auto* g = new Groupware();
  std::string u = LowerUser(user);
  auto addCol = [&](const std::string& href, const std::string& kind, Json meta) {
    Collection c;
    c.kind = kind;
    c.meta = Json{{"href", href}};
    // Copied key by key onto an object that already has the href, so the caller need not repeat
    // it.
    for (auto& [k, v] : meta.items()) c.meta[k] = v;
    g->cols[href] = std::move(c);
    g->order.push_back(href);
  };
  // Expects a col that addCol has already made. An unknown href would create a collection without
  // a kind and without an entry in g->order, so no listing would show it.
  auto add = [&](const std::string& col, const std::string& type, Json data) {
    auto& c = g->cols[col];
    // Without a uid of its own an item uses two numbers from seq, one here and one for the etag.
    // The first contact of an account becomes "demo-1" with the etag "2-1".
    std::string uid = data.contains("uid") ? str(data, "uid") : Format("demo-%d", ++g->seq);
    std::string href = col + uid + (type == "contact" ? ".vcf" : ".ics");
    Json item{{"href", href}, {"etag", Format("\"%d-1\"", ++g->seq)}};
    for (auto& [k, v] : data.items()) item[k] = v;
    c.items[href] = Item{type, std::move(item)};
    c.order.push_back(href);
    // The caller needs the href to attach a photo to the stored contact.
    return href;
  };

  // The trailing slash matters: add() and changeItem() build an item's href by appending the uid
  // and the extension directly.
  std::string book = "/dav/addressbooks/" + u + "/personal/", company = "/dav/addressbooks/" + u + "/company/";
  std::string cal = "/dav/calendars/" + u + "/personal/", team = "/dav/calendars/" + u + "/team/";
  std::string holidays = "/dav/calendars/" + u + "/holidays/";
  std::string notes = "/dav/notes/" + u + "/personal/", shared = "/dav/notes/" + u + "/office/";
  addCol(book, "contacts", Json{{"displayName", "Personal"}, {"writable", true}});
  // Not writable, like the holidays calendar below, so that create, update and delete are answered
  // with 403 "readOnly" here.
  addCol(company, "contacts", Json{{"displayName", "Company directory"}, {"writable", false}});
  addCol(cal, "calendar",
         Json{{"displayName", "Personal"}, {"writable", true}, {"kind", "calendar"},
              {"components", Json::array({"VEVENT", "VTODO"})}, {"shared", false}, {"default", true}});
  addCol(team, "calendar",
         Json{{"displayName", "Team"}, {"writable", true}, {"kind", "calendar"},
              {"components", Json::array({"VEVENT", "VTODO"})}, {"shared", true}, {"default", false}});
  addCol(holidays, "calendar",
         Json{{"displayName", "Holidays"}, {"writable", false}, {"kind", "calendar"},
              {"components", Json::array({"VEVENT"})}, {"shared", true}, {"default", false}});
  addCol(notes, "notes",
         Json{{"displayName", "My notes"}, {"writable", true}, {"kind", "notes"}, {"shared", false}, {"default", true}});
  addCol(shared, "notes",
         Json{{"displayName", "Office board"}, {"writable", true}, {"kind", "notes"}, {"shared", true}, {"default", false}});

  struct Person {
    const char *first, *last, *org, *job, *cell, *work, *mail, *note;
  } people[] = {
      {"Anna", "Ferri", "Tessorn", "Office manager", "+39 333 123 4567", "202", "anna.ferri@example.com", ""},
      {"Marco", "Bellini", "Tessorn", "Network engineer", "+39 347 765 4321", "203", "marco.bellini@example.com",
       "On call the first week of the month."},
      {"Giulia", "Conti", "Rossi S.p.A.", "Purchasing", "+39 320 555 0199", "+39 02 1234 5678",
       "g.conti@rossi.example", "Prefers calls after 14:00."},
      {"Søren", "Ødegaard", "Nordlys AS", "CTO", "+47 912 34 567", "", "soren@nordlys.example", ""},
      {"Łukasz", "Nowak", "", "", "+48 601 234 567", "", "lukasz.nowak@example.net", ""},
      {"Émilie", "Durand", "Atelier Durand", "Designer", "", "+33 1 23 45 67 89", "emilie@durand.example", ""},
  };
  // Matched to people by index, so this table needs an entry for each person who gets a photo.
  uint8_t colours[][3] = {{53, 120, 212}, {212, 83, 53}, {46, 160, 98}, {150, 70, 190}, {200, 150, 40}, {40, 170, 170}};
  int i = 0;
  for (auto& p : people) {
    Json phones = Json::array();
    // An empty string in the table means no such number, and the phone entry is left out instead
    // of being sent blank.
    if (*p.cell) phones.push_back(Json{{"type", "cell"}, {"value", p.cell}});
    if (*p.work) phones.push_back(Json{{"type", "work"}, {"value", p.work}});
    Json c{{"fn", std::string(p.first) + " " + p.last}, {"first", p.first}, {"last", p.last}, {"org", p.org},
           {"jobTitle", p.job}, {"phones", phones},
           {"emails", Json::array({Json{{"type", "work"}, {"value", p.mail}}})}, {"note", p.note}};
    // The first two people go into the read-only company directory, the others into the personal
    // book.
    std::string href = add(i < 2 ? company : book, "contact", c);
    // The first, third and fifth person get a photo, so that contacts with and without one both
    // occur. The flag is set on the stored item because add() has already taken its copy.
    if (i % 2 == 0) {
      g->photos[href] = avatarPNG(colours[i][0], colours[i][1], colours[i][2]);
      g->cols[i < 2 ? company : book].items[href].data["hasPhoto"] = true;
    }
    i++;
  }
  add(book, "contact",
      Json{{"fn", "Ufficio acquisti"}, {"org", "Rossi S.p.A."},
           {"phones", Json::array({Json{{"type", "work"}, {"value", "+39 02 1234 5600"}}})},
           {"emails", Json::array({Json{{"type", "work"}, {"value", "acquisti@rossi.example"}}})},
           {"note", "Orari: lun-ven 9:00-13:00."}});
  add(book, "contact",
      Json{{"fn", "Francesca Ricci"}, {"first", "Francesca"}, {"last", "Ricci"}, {"org", "Studio Ricci"},
           {"jobTitle", "Commercialista"},
           {"phones", Json::array({Json{{"type", "work"}, {"value", "+39 06 9876 5432"}},
                                   Json{{"type", "fax"}, {"value", "+39 06 9876 5433"}}})},
           {"emails", Json::array({Json{{"type", "work"}, {"value", "f.ricci@studioricci.example"}},
                                   Json{{"type", "home"}, {"value", "francesca.ricci@example.it"}}})},
           {"note", "Scadenze IVA: chiamare a fine mese."}});
  // A card another program saved without any name.
  add(book, "contact",
      Json{{"phones", Json::array({Json{{"type", "cell"}, {"value", "+39 340 000 1234"}}})}, {"note", "Corriere espresso"}});
  add(book, "contact",
      Json{{"fn", "Reception"}, {"org", "Tessorn"}, {"phones", Json::array({Json{{"type", "work"}, {"value", "210"}}})},
           {"emails", Json::array()}});

  auto day = today();
  // Gives a UTC time from a day offset, hour and minute: at(-7, 8, 30) is 08:30 UTC a week ago.
  auto at = [&](int d, int h, int m) { return IsoUTC(day + days(d) + hours(h) + minutes(m)); };
  // Close to the present on purpose: with the 15 minute reminder below, the alarm falls about ten
  // minutes after the account's data is made.
  auto soon = std::chrono::floor<minutes>(SysClock::now()) + minutes(25);
  add(cal, "event",
      Json{{"summary", "Call with Giulia Conti"}, {"location", "Phone"}, {"description", "Offer for the new racks."},
           {"start", IsoUTC(soon)}, {"end", IsoUTC(soon + minutes(30))}, {"allDay", false}, {"tzid", "Europe/Rome"},
           {"status", "CONFIRMED"}, {"transp", "OPAQUE"}, {"categories", Json::array({"Customers"})},
           {"reminders", Json::array({Json{{"minutes", 15}}})}});
  // The series starts a week back, so past and coming occurrences both exist. Its 40 days run from
  // day -7 to day 32.
  add(team, "event",
      Json{{"summary", "Stand-up"}, {"location", "Meeting room 2"}, {"start", at(-7, 8, 30)}, {"end", at(-7, 8, 45)},
           {"allDay", false}, {"tzid", "Europe/Rome"}, {"rrule", "FREQ=DAILY;COUNT=40"}, {"status", "CONFIRMED"},
           {"organizer", "mailto:anna.ferri@example.com"},
           {"attendees", Json::array({Json{{"email", "marco.bellini@example.com"}, {"name", "Marco Bellini"}},
                                      Json{{"email", u + "@example.com"}, {"name", user}}})},
           {"reminders", Json::array({Json{{"minutes", 5}}})}});
  // All-day events hold plain dates, and the end is the day after the last one: this covers day 3
  // only.
  add(cal, "event",
      Json{{"summary", "Quarterly review"}, {"location", "Head office"}, {"start", dateOf(day + days(3))},
           {"end", dateOf(day + days(4))}, {"allDay", true}, {"categories", Json::array({"Work"})},
           {"url", "https://intranet.example.com/review"}, {"reminders", Json::array({Json{{"minutes", 1440}}})}});
  add(cal, "event",
      Json{{"summary", "Dentist"}, {"location", "Via Roma 12"}, {"start", at(1, 16, 0)}, {"end", at(1, 17, 0)},
           {"allDay", false}, {"tzid", "Europe/Rome"}, {"transp", "OPAQUE"}, {"reminders", Json::array({Json{{"minutes", 60}}})}});
  add(cal, "event",
      Json{{"summary", "Pranzo con Francesca"}, {"location", "Trattoria da Mario, via Garibaldi 8"},
           {"start", at(2, 11, 30)}, {"end", at(2, 13, 0)}, {"allDay", false}, {"tzid", "Europe/Rome"},
           {"description", "Portare i documenti del trimestre."}, {"reminders", Json::array({Json{{"minutes", 30}}})}});
  // The twelve weeks run from day -14 to day 63. Day -7 is left out, and the meeting of day 7
  // takes place on day 8 at 15:00. Both exceptions are keyed by the original start as IsoUTC
  // writes it, because listItems compares that text exactly.
  add(team, "event",
      Json{{"summary", "Riunione settimanale"}, {"location", "Sala riunioni 1"}, {"start", at(-14, 13, 0)},
           {"end", at(-14, 14, 0)}, {"allDay", false}, {"tzid", "Europe/Rome"}, {"rrule", "FREQ=WEEKLY;COUNT=12"},
           {"categories", Json::array({"Lavoro"})}, {"reminders", Json::array({Json{{"minutes", 10}}})},
           // One week skipped and one moved: the series' exceptions.
           {"exdates", Json::array({IsoUTC(day + days(-7) + hours(13))})},
           {"overrides", Json{{IsoUTC(day + days(7) + hours(13)),
                               Json{{"start", at(8, 15, 0)}, {"end", at(8, 16, 0)}, {"location", "Online"}}}}}});
  // 00:30 UTC is 09:30 in Tokyo, so the event's date can differ between a viewer's zone and its
  // own.
  add(cal, "event",
      Json{{"summary", "Conference call Tokyo office"}, {"start", at(4, 0, 30)}, {"end", at(4, 1, 30)},
           {"allDay", false}, {"tzid", "Asia/Tokyo"}, {"location", "Video"}});
  // Has no end: it is expanded with zero length, and the answer leaves "end" out too.
  add(cal, "event", Json{{"summary", "Open-ended reminder"}, {"start", at(2, 8, 0)}, {"allDay", false}});
  add(team, "event",
      Json{{"summary", "Server room maintenance"}, {"description", "The VPN may drop for a few minutes."},
           {"start", at(5, 18, 0)}, {"end", at(5, 20, 0)}, {"allDay", false}, {"tzid", "Europe/Rome"}});
  // Has no COUNT or UNTIL, so the requested range is what limits the expansion.
  add(holidays, "event",
      Json{{"summary", "Company holiday"}, {"start", dateOf(day + days(10))}, {"end", dateOf(day + days(11))},
           {"allDay", true}, {"rrule", "FREQ=YEARLY"}});

  add(cal, "task", Json{{"summary", "Send the offer to Rossi S.p.A."}, {"description", "Racks and UPS, see the call notes."},
                        {"due", dateOf(day + days(1))}, {"allDay", true}, {"priority", 1}, {"completed", false}});
  add(cal, "task", Json{{"summary", "Renew the parking permit"}, {"due", at(-1, 10, 0)}, {"allDay", false},
                        {"tzid", "Europe/Rome"}, {"priority", 5}, {"completed", false}});
  add(team, "task", Json{{"summary", "Book the team dinner"}, {"priority", 9}, {"completed", false}});
  add(team, "task", Json{{"summary", "Aggiornare il listino prezzi"}, {"description", "Nuovi prezzi dei rack dal 1° del mese."},
                         {"due", at(3, 17, 0)}, {"allDay", false}, {"tzid", "Europe/Rome"}, {"priority", 5}, {"completed", false}});
  // The due text is not a date. Tasks are stored and listed without parsing it, so a client has to
  // cope with such a value.
  add(cal, "task", Json{{"summary", "Rinnovare l'abbonamento"}, {"due", "next week"}, {"priority", 9}, {"completed", false}});
  add(cal, "task", Json{{"summary", "File the expense report"}, {"due", dateOf(day - days(2))}, {"allDay", true},
                        {"priority", 0}, {"completed", true}});

  auto created = IsoUTC(SysClock::now() - days(3));
  // Notes bring their own uid, which makes the href predictable and lets the board entry below
  // refer to this note.
  add(notes, "note", Json{{"uid", "note-shopping"}, {"title", "Shopping list"},
                          {"text", "- [ ] Coffee\n- [x] Printer paper\n- [ ] Batteries (AA)\n  - [ ] for the mice"},
                          {"color", "khaki"}, {"categories", Json::array({"Home"})}, {"created", created}, {"updated", created}});
  add(notes, "note", Json{{"uid", "note-wifi"}, {"title", "Guest Wi-Fi"}, {"text", "Network: Tessorn-Guest\nAsk reception for the code."},
                          {"color", "lightblue"}, {"created", created}, {"updated", created}});
  add(notes, "note", Json{{"uid", "note-riunione"}, {"title", "Riunione del lunedì"},
                          {"text", "Ordine del giorno:\n- [x] Budget del trimestre\n- [ ] Ferie estive\n- [ ] Nuovo fornitore (vedi www.example.it/offerta)."},
                          {"color", "pink"}, {"categories", Json::array({"Lavoro", "Riunioni"})}, {"created", created}, {"updated", created}});
  add(shared, "note", Json{{"uid", "note-links"}, {"title", "Useful links"},
                           {"text", "Intranet: https://intranet.example.com\nTickets: www.example.com/helpdesk"},
                           {"color", "lightgreen"}, {"categories", Json::array({"Work"})}, {"created", created}, {"updated", created}});
  // Notes carry their collection's href and write permission themselves, so these are copied from
  // the collection once the notes above are in place.
  for (auto& [href, col] : g->cols) {
    if (col.kind != "notes") continue;
    for (auto& [h, item] : col.items) {
      item.data["status"] = "";
      item.data["writable"] = col.meta.value("writable", false);
      item.data["collection"] = href;
    }
  }
  for (auto& [href, col] : g->cols) {
    if (col.kind != "calendar") continue;
    // Events share these collections but do not get the field; tasks do, as they also do when
    // changeItem creates one.
    for (auto& [h, item] : col.items)
      if (item.type == "task") item.data["collection"] = href;
  }
  g->board["note-shopping"] = Json{{"x", 16}, {"y", 16}, {"w", 240}, {"h", 200}};
  // Read when an account's data is first made, so a later change of the variable does not affect
  // accounts already built. The large set comes on top of the small one.
  if (const char* size = getenv("CORVEL_SIM_GROUPWARE"); size && std::string(size) == "large") addLarge(*g, book, cal, notes, add);
  return g;
}

// ---- recurrence ------------------------------------------------------------

SysClock::time_point addMonths(SysClock::time_point t, int n) {
  time_t tt = SysClock::to_time_t(t);
  struct tm tm;
  gmtime_r(&tt, &tm);
  // The month may run past 11, since timegm carries it into the year: November (10) plus 3 is 13,
  // which becomes February of the next year.
  tm.tm_mon += n;
  return SysClock::from_time_t(timegm(&tm));
}

// Occurrence starts of an event inside [from, to], series rules FREQ,
// INTERVAL, COUNT and UNTIL.
std::vector<SysClock::time_point> occurrences(const Json& ev, SysClock::time_point from, SysClock::time_point to) {
  std::vector<SysClock::time_point> out;
  SysClock::time_point start, end;
  // An event without a readable start has no occurrences. One without a readable end is treated as
  // having no length.
  if (!ParseIso(str(ev, "start"), &start)) return out;
  if (!ParseIso(str(ev, "end"), &end)) end = start;
  auto length = end - start;
  std::string rule = str(ev, "rrule");
  std::string freq;
  int interval = 1, count = -1;
  SysClock::time_point until = SysClock::time_point::max();
  // With its semicolons turned into ampersands, a rule such as "FREQ=WEEKLY;COUNT=12" can be split
  // like a query string.
  for (auto& [k, v] : ParseQueryPairs([&] {
         std::string r = rule;
         std::replace(r.begin(), r.end(), ';', '&');
         return r;
       }())) {
    if (k == "FREQ") freq = v;
    // At least 1, because a step of zero would repeat the start until the loop's limit.
    if (k == "INTERVAL") interval = std::max(1, atoi(v.c_str()));
    if (k == "COUNT") count = atoi(v.c_str());
    if (k == "UNTIL") {
      // Rewrites the compact form for ParseIso: 20250131T120000Z becomes 2025-01-31T12:00:00Z. A
      // value of just eight digits becomes a plain date.
      std::string iso = v.size() >= 8 ? v.substr(0, 4) + "-" + v.substr(4, 2) + "-" + v.substr(6, 2) : v;
      if (v.size() >= 15) iso += "T" + v.substr(9, 2) + ":" + v.substr(11, 2) + ":" + v.substr(13, 2) + "Z";
      ParseIso(iso, &until);
    }
  }
  auto t = start;
  // n counts from the first occurrence of the series, not from the range, so COUNT includes those
  // before from. The limit of 5000 ends a series that neither its rule nor the range stops sooner.
  for (int n = 0; n < 5000; n++) {
    if (count >= 0 && n >= count) break;
    // The starts only move forward, so the first one past either limit ends the search.
    if (t > until || t > to) break;
    // Compares the end, so an occurrence that began earlier but is still running at from is
    // included.
    if (t + length >= from) out.push_back(t);
    if (freq.empty()) break;
    // Each start is worked out from the first one, not from the one before. A weekly rule with
    // INTERVAL=2 gives offsets of 14, 28 and 42 days.
    if (freq == "DAILY") t = start + days(interval * (n + 1));
    else if (freq == "WEEKLY") t = start + days(7 * interval * (n + 1));
    else if (freq == "MONTHLY") t = addMonths(start, interval * (n + 1));
    else if (freq == "YEARLY") t = addMonths(start, 12 * interval * (n + 1));
    else break;
  }
  return out;
}

// Turns a stored event into one dated occurrence. It works on a copy, so the series itself stays
// unchanged.
Json occurrence(const Json& ev, SysClock::time_point at) {
  Json o = ev;
  SysClock::time_point start, end;
  ParseIso(str(ev, "start"), &start);
  if (!ParseIso(str(ev, "end"), &end)) end = start;
  bool allDay = ev.value("allDay", false);
  // All-day events must stay plain dates, or clients would receive them as times at midnight.
  auto fmt = [&](SysClock::time_point t) { return allDay ? dateOf(t) : IsoUTC(t); };
  o["start"] = fmt(at);
  if (ev.contains("end")) o["end"] = fmt(at + (end - start));
  // Names the occurrence within its series. On an update the client sends it back, and changeItem
  // measures from it how far the event was moved.
  if (!str(ev, "rrule").empty()) o["recurrenceId"] = fmt(at);
  Json reminders = Json::array();
  if (ev.contains("reminders") && ev["reminders"].is_array()) {
    for (auto r : ev["reminders"]) {
      if (!r.is_object()) continue;
      if (r.contains("minutes") && r["minutes"].is_number()) {
        // A relative reminder gets a time for this occurrence: 15 minutes before a 10:00 start is
        // 09:45. As r is a copy, the stored reminder is not touched.
        r["at"] = IsoUTC(at - minutes(r["minutes"].get<int64_t>()));
      } else if (!str(r, "at").empty()) {
        SysClock::time_point fixed;
        // A reminder with a fixed time keeps that time and is just rewritten in the IsoUTC form;
        // text that cannot be parsed is left as it is.
        if (ParseIso(str(r, "at"), &fixed)) r["at"] = IsoUTC(fixed);
      }
      reminders.push_back(r);
    }
  }
  o["reminders"] = reminders;
  o["hasAlarm"] = !reminders.empty();
  return o;
}

// ---- handlers --------------------------------------------------------------

Groupware& data(Call& c) {
  // The caller must hold c.st.mu, since the account's data may be created here and the returned
  // reference is shared by its requests.
  return c.st.area<Groupware>("groupware:" + c.user, [&] { return makeDemo(c.user); });
}

// Which collection kind and item type an endpoint works on.
struct Kind {
  // Key of the array in a GET answer.
  const char* list;    // "contacts"
  // Serves both as the item type and as the key of the item in request and answer bodies.
  const char* single;  // "contact"
  // Compared with Collection::kind. Events and tasks both use "calendar".
  const char* colKind; // "contacts"
};

// A collection of another kind counts as not found, so the notes route cannot reach a calendar.
Collection* findCol(Groupware& g, const std::string& href, const char* kind) {
  auto it = g.cols.find(href);
  if (it == g.cols.end() || it->second.kind != kind) return nullptr;
  return &it->second;
}

// Looks the href up in each collection, as updates do not say which one holds it. The type must
// match too, so the events route cannot change a task. Both pointers are set or both are null.
std::pair<Collection*, Item*> findItem(Groupware& g, const std::string& href, const std::string& type) {
  for (auto& [h, col] : g.cols) {
    auto it = col.items.find(href);
    if (it != col.items.end() && it->second.type == type) return {&col, &it->second};
  }
  return {nullptr, nullptr};
}

// An empty Error means the data is accepted. Contacts and tasks have no checks here. A note needs
// a title or a text, and the title limit counts bytes, so accented letters use more of it.
Error validate(const std::string& type, const Json& d) {
  if (type == "note" && str(d, "title").empty() && str(d, "text").empty()) return Error::New("needsTitleOrText");
  if (type == "note" && str(d, "title").size() > 4000) return Error::New("titleTooLong");
  SysClock::time_point t;
  if (type == "event" && !ParseIso(str(d, "start"), &t)) return Error::New("badRequest");
  return {};
}

void listItems(Call& c, const Kind& k, Groupware& g) {
  std::string colHref = c.req.Query("collection");
  if (colHref.empty()) return c.resp.SendError(400, "badRequest");
  Collection* col = findCol(g, colHref, k.colKind);
  if (!col) return c.resp.SendError(404, "notFound");
  Json out = Json::array();
  std::string type = k.single;
  if (type == "event") {
    SysClock::time_point from, to;
    // Events are expanded on request, so a range is required; both of its ends are included.
    if (!ParseIso(c.req.Query("from"), &from) || !ParseIso(c.req.Query("to"), &to) || to < from)
      return c.resp.SendError(400, "badRequest");
    for (auto& h : col->order) {
      auto& it = col->items[h];
      if (it.type != "event") continue;
      for (auto t : occurrences(it.data, from, to)) {
        // The original start in UTC names the occurrence in exdates and overrides, for all-day
        // events too.
        std::string key = IsoUTC(t);
        if (it.data.contains("exdates") && it.data["exdates"].is_array() &&
            std::find(it.data["exdates"].begin(), it.data["exdates"].end(), Json(key)) != it.data["exdates"].end())
          continue;
        Json o = occurrence(it.data, t);
        // An occurrence changed on its own keeps the series' href.
        if (it.data.contains("overrides") && it.data["overrides"].contains(key)) {
          // An override holds just the fields that differ, so they are laid over a copy of the
          // series and the rest is inherited.
          Json changed = it.data;
          for (auto& [field, v] : it.data["overrides"][key].items()) changed[field] = v;
          SysClock::time_point at;
          if (ParseIso(str(changed, "start"), &at)) {
            changed.erase("rrule");
            o = occurrence(changed, at);
            o["rrule"] = it.data["rrule"];
            // Keeps the original start as the name, not the moved one. The demo's weekly meeting
            // on day 8 at 15:00 still carries the id of day 7 at 13:00.
            o["recurrenceId"] = key;
            o["exception"] = true;
          }
        }
        // These lists describe the whole series and are of no use on a single occurrence.
        o.erase("exdates");
        o.erase("overrides");
        SysClock::time_point os, oe;
        if (!ParseIso(str(o, "start"), &os)) continue;
        if (!ParseIso(str(o, "end"), &oe)) oe = os;
        // Checked again because an override may have moved the occurrence out of the range.
        if (oe >= from && os <= to) out.push_back(o);
      }
    }
  } else {
    for (auto& h : col->order)
      if (col->items[h].type == type) out.push_back(col->items[h].data);
  }
  c.resp.SendJson(200, Json{{k.list, out}});
}

void changeItem(Call& c, const Kind& k, Groupware& g, const Json& body) {
  std::string action = str(body, "action"), type = k.single;
  auto now = IsoUTC(SysClock::now());
  if (action == "create") {
    Collection* col = findCol(g, str(body, "collection"), k.colKind);
    if (!col) return c.resp.SendError(404, "notFound");
    if (!col->meta.value("writable", false)) return c.resp.SendError(403, "readOnly");
    auto it = body.find(k.single);
    if (it == body.end() || !it->is_object()) return c.resp.SendError(400, "badRequest");
    if (auto err = validate(type, *it)) return c.resp.SendError(400, err.message());
    // A note may bring its own uid; for the other types a random one is used. The same uid sent
    // twice to one collection gives the same href and is refused below.
    std::string uid = type == "note" && !str(*it, "uid").empty() ? str(*it, "uid") : RandomToken(12);
    std::string href = str(body, "collection") + uid + (type == "contact" ? ".vcf" : ".ics");
    if (col->items.count(href)) return c.resp.SendError(409, "conflict");
    Json item{{"href", href}, {"etag", Format("\"%d-1\"", ++g.seq)}};
    // The server's own href and etag are already in item and must not be replaced by values from
    // the client.
    for (auto& [key, v] : it->items())
      if (key != "href" && key != "etag") item[key] = v;
    // Set after the copy so that these values win over whatever the client sent.
    if (type == "note") {
      item["uid"] = uid;
      item["created"] = now;
      item["updated"] = now;
      item["writable"] = true;
    }
    if (type == "note" || type == "task") item["collection"] = str(body, "collection");
    col->items[href] = Item{type, item};
    col->order.push_back(href);
    return c.resp.SendJson(200, Json{{k.single, item}});
  }
  if (action != "update" && action != "delete") return c.resp.SendError(400, "badRequest");
  auto [col, item] = findItem(g, str(body, "href"), type);
  if (!item) return c.resp.SendError(404, "notFound");
  if (!col->meta.value("writable", false)) return c.resp.SendError(403, "readOnly");
  // The client must send the etag it last saw. If the item has changed since, or no etag came, the
  // answer is 409 and the newer data is kept.
  if (str(body, "etag") != str(item->data, "etag")) return c.resp.SendError(409, "conflict");
  if (action == "delete") {
    std::string href = str(body, "href");
    // Frees the entry that item points to, so item must not be used after this line. The href
    // leaves order as well, to keep the two in step.
    col->items.erase(href);
    col->order.erase(std::remove(col->order.begin(), col->order.end(), href), col->order.end());
    g.photos.erase(href);
    return c.resp.SendJson(200, Json{{"ok", true}});
  }
  auto it = body.find(k.single);
  if (it == body.end() || !it->is_object()) return c.resp.SendError(400, "badRequest");
  // Fields not sent stay as stored (photos and labels written elsewhere survive).
  Json merged = item->data;
  // These fields identify the item or record its origin, so an update cannot change them.
  for (auto& [key, v] : it->items())
    if (key != "href" && key != "etag" && key != "uid" && key != "collection" && key != "created") merged[key] = v;
  if (type == "event" && it->contains("recurrenceId") && !str(item->data, "rrule").empty()) {
    // An occurrence's new dates move the whole series by the same shift.
    SysClock::time_point occ, ns, ne, s0;
    if (!ParseIso(str(*it, "recurrenceId"), &occ) || !ParseIso(str(*it, "start"), &ns) ||
        !ParseIso(str(item->data, "start"), &s0))
      return c.resp.SendError(400, "badRequest");
    if (!ParseIso(str(*it, "end"), &ne)) ne = ns;
    bool allDay = merged.value("allDay", false);
    auto fmt = [&](SysClock::time_point t) { return allDay ? dateOf(t) : IsoUTC(t); };
    // The shift is the new start minus the occurrence's original start. If the occurrence of the
    // 15th at 10:00 moves to the 16th at 11:00, that is 25 hours, and a series begun on the 1st at
    // 10:00 now starts on the 2nd at 11:00. The length comes from the dates sent.
    auto start = s0 + (ns - occ);
    merged["start"] = fmt(start);
    merged["end"] = fmt(start + (ne - ns));
    // Skipped and changed occurrences are named by their start: they move too.
    auto moved = [&](const std::string& key) {
      SysClock::time_point when;
      return ParseIso(key, &when) ? IsoUTC(when + (ns - occ)) : key;
    };
    if (merged.contains("exdates") && merged["exdates"].is_array())
      for (auto& d : merged["exdates"])
        if (d.is_string()) d = moved(d.get<std::string>());
    if (merged.contains("overrides") && merged["overrides"].is_object()) {
      // Built as a new object because a moved key may equal one not yet moved: with a shift of a
      // week, the entry of day 7 would overwrite that of day 14.
      Json shifted = Json::object();
      for (auto& [key, v] : merged["overrides"].items()) shifted[moved(key)] = v;
      merged["overrides"] = shifted;
    }
  }
  // listItems adds these fields to single occurrences; stored on the series they would show up on
  // all of them.
  if (type == "event") {
    merged.erase("recurrenceId");
    merged.erase("exception");
  }
  // Checks the merged result, so an update that empties both title and text of a note is refused.
  // The stored item is replaced only further down, which leaves it untouched on each error.
  if (auto err = validate(type, merged)) return c.resp.SendError(400, err.message());
  merged["etag"] = Format("\"%d-2\"", ++g.seq);
  if (type == "note") merged["updated"] = now;
  item->data = merged;
  c.resp.SendJson(200, Json{{k.single, merged}});
}

Handler itemsHandler(Kind k) {
  return [k](Call& c) {
    if (c.req.method == "GET") {
      // Held until the answer is built, because listItems reads the shared data directly.
      std::lock_guard lock(c.st.mu);
      return listItems(c, k, data(c));
    }
    // Parsed before the lock is taken, so a large or broken body does not hold up other requests.
    auto [body, err] = JsonParse(c.req.body);
    if (err || !body.is_object()) return c.resp.SendError(400, "badRequest");
    std::lock_guard lock(c.st.mu);
    changeItem(c, k, data(c), body);
  };
}

void collections(Call& c) {
  std::lock_guard lock(c.st.mu);
  auto& g = data(c);
  Json contacts = Json::array(), calendars = Json::array(), notes = Json::array();
  // Follows g.order to list collections as they were created; the map itself would sort them by
  // href.
  for (auto& h : g.order) {
    auto& col = g.cols[h];
    if (col.kind == "contacts") contacts.push_back(col.meta);
    if (col.kind == "calendar") calendars.push_back(col.meta);
    if (col.kind == "notes") notes.push_back(col.meta);
  }
  Json out{{"contacts", contacts}, {"calendars", calendars}};
  // Notes collections are sent on request only: a missing or empty "notes" parameter and "0" both
  // leave the key out.
  if (!c.req.Query("notes").empty() && c.req.Query("notes") != "0") out["notes"] = notes;
  c.resp.SendJson(200, out);
}

void photo(Call& c) {
  std::lock_guard lock(c.st.mu);
  auto& g = data(c);
  auto it = g.photos.find(c.req.Query("href"));
  // An unknown contact and a contact without a photo get the same 404.
  if (it == g.photos.end()) return c.resp.SendError(404, "notFound");
  c.resp.status = 200;
  c.resp.SetHeader("Content-Type", "image/png");
  c.resp.SetHeader("Cache-Control", "private, max-age=300");
  c.resp.body = it->second;
}

void board(Call& c) {
  std::lock_guard lock(c.st.mu);
  auto& g = data(c);
  if (c.req.method == "POST") {
    auto [body, err] = JsonParse(c.req.body);
    if (err || !body.is_object()) return c.resp.SendError(400, "badRequest");
    std::string uid = str(body, "uid");
    if (uid.empty()) uid = str(body, "note");
    if (uid.empty()) return c.resp.SendError(400, "badRequest");
    auto place = body.find("place");
    // A missing or null place takes the note off the board, as does the action "remove" even when
    // a place is sent. Removing a note that is not there still succeeds.
    if (place == body.end() || place->is_null() || str(body, "action") == "remove") {
      g.board.erase(uid);
    } else if (place->is_object()) {
      Json p = Json::object();
      for (const char* k : {"x", "y", "w", "h"}) {
        // All four numbers are required and must lie between 0 and 20000; fractions are cut off,
        // so 12.7 is stored as 12. They are collected in p first, so a bad value leaves the old
        // place as it was.
        if (!place->contains(k) || !(*place)[k].is_number()) return c.resp.SendError(400, "badRequest");
        int64_t v = (*place)[k].get<int64_t>();
        if (v < 0 || v > 20000) return c.resp.SendError(400, "badRequest");
        p[k] = v;
      }
      g.board[uid] = p;
    } else {
      return c.resp.SendError(400, "badRequest");
    }
  }
  // GET and POST both answer with the whole board, so a client has the current state after a
  // change.
  c.resp.SendJson(200, Json{{"board", g.board}});
}

}  // namespace

void AddGroupwareRoutes(Sim::State& st) {
  auto& r = st.routes;
  r.push_back({"GET", "/api/groupware/collections", false, Guard::Session, collections});
  r.push_back({"GET,POST", "/api/groupware/contacts", false, Guard::Session,
               itemsHandler({"contacts", "contact", "contacts"})});
  // Events and tasks differ in list key and item type but work on the same calendar collections.
  r.push_back({"GET,POST", "/api/groupware/events", false, Guard::Session, itemsHandler({"events", "event", "calendar"})});
  r.push_back({"GET,POST", "/api/groupware/tasks", false, Guard::Session, itemsHandler({"tasks", "task", "calendar"})});
  r.push_back({"GET,POST", "/api/groupware/notes", false, Guard::Session, itemsHandler({"notes", "note", "notes"})});
  r.push_back({"GET", "/api/groupware/contact-photo", false, Guard::Session, photo});
  r.push_back({"GET,POST", "/api/groupware/notes-board", false, Guard::Session, board});
}

}  // namespace quelt::corvelsim
