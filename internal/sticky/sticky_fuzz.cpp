// The sticky store's file (stickies.json) as Load reads it, and the window
// rules fed with what it holds.
#include <cstddef>
#include <cstdint>
#include <set>

#include "internal/sticky/sticky.h"
#include "internal/testutil/fuzz_input.h"

using namespace quelt;
using namespace quelt::sticky;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto store = Store::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<Sticky> list = store->List();

  // At most the loaded limit, each a usable note, each note once.
  QUELT_FUZZ_CHECK(list.size() <= kMaxLoaded);
  std::set<std::string> seen;
  for (const auto& s : list) {
    QUELT_FUZZ_CHECK(!s.note.empty() && !s.collection.empty());
    QUELT_FUZZ_CHECK(seen.insert(s.note).second);
  }

  // What a save writes loads back as the same store.
  Json doc = Json::object();
  JsonSetOmitEmpty(doc, "account", store->Account());
  Json arr = Json::array();
  for (const auto& s : list) arr.push_back(ToJson(s));
  doc["stickies"] = std::move(arr);
  auto again = Store::Decode(JsonDumpIndent(doc, 2) + "\n");
  QUELT_FUZZ_CHECK(again->List() == list);
  QUELT_FUZZ_CHECK(again->Account() == store->Account());

  // Remembered rectangles at the limits of 32 bits.
  for (Rect work : {Rect{0, 0, 1920, 1040}, Rect{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}}) {
    for (const auto& s : list) (void)Restorable(work, s);
    Point p = Place(list, work, Rect{1400, 100, 1880, 980}, 260, 240);
    (void)p;
  }
  if (!list.empty()) (void)Place(list, Rect{0, 0, 1920, 1040}, std::nullopt, list[0].w, list[0].h);
  return 0;
}
