#pragma once

// JSON text read into ordered_json in one pass, in time linear in the text. nlohmann's own
// parser finds each key of an ordered object by a walk over the keys before it, so an object of
// n distinct keys took n²/2 key comparisons (64 KiB of them about 170 ms). Here members are
// appended as they come and repeats are found once the object closes: a repeated key keeps its
// first place and its last value, as nlohmann's parser gives it.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace tessaray_engine {

// What a reading cost, for the tests and benches that guard its shape.
struct JsonReadWork {
  std::size_t keys = 0;            // object members read
  std::size_t keyComparisons = 0;  // keys compared with one another for repeats
};

// Throws std::invalid_argument for text that is not JSON (a NUL byte included) or that opens more
// than `depthLimit` arrays and objects inside one another; deeper text is refused where the
// bound is crossed, before anything deeper is built.
nlohmann::ordered_json readOrderedJson(std::string_view text, int depthLimit, JsonReadWork* work = nullptr);

}  // namespace tessaray_engine
