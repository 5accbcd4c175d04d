#include "ordered_json_reader.h"

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessaray_engine {
namespace {

using nlohmann::ordered_json;
using Object = ordered_json::object_t;
using Members = Object::Container;

// Objects up to this size are checked for repeats pair by pair; larger ones through a table.
constexpr std::size_t pairwiseMembers = 8;

class Builder {
 public:
  Builder(int depthLimit, JsonReadWork& work) : depthLimit_(depthLimit), work_(work) {}

  ordered_json& root() { return root_; }
  bool tooDeep() const { return tooDeep_; }
  const std::string& error() const { return error_; }

  bool null() { return place(nullptr); }
  bool boolean(bool value) { return place(value); }
  bool number_integer(ordered_json::number_integer_t value) { return place(value); }
  bool number_unsigned(ordered_json::number_unsigned_t value) { return place(value); }
  bool number_float(ordered_json::number_float_t value, const std::string&) { return place(value); }
  bool string(std::string& value) { return place(std::move(value)); }
  bool binary(ordered_json::binary_t&) { return false; }  // JSON text has none

  bool start_object(std::size_t) { return open(ordered_json::value_t::object); }
  bool start_array(std::size_t) { return open(ordered_json::value_t::array); }
  bool key(std::string& name) {
    Members& members = open_.back()->get_ref<Object&>();
    members.emplace_back(std::move(name), nullptr);
    member_ = &members.back().second;
    ++work_.keys;
    return true;
  }
  bool end_object() {
    removeRepeats(open_.back()->get_ref<Object&>());
    open_.pop_back();
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = error.what();
    return false;
  }

 private:
  // Where the next value goes: the root, the member whose key came last, or the open array's end.
  ordered_json* slot() {
    if (open_.empty()) return &root_;
    if (open_.back()->is_object()) return member_;
    auto& items = open_.back()->get_ref<ordered_json::array_t&>();
    items.emplace_back();
    return &items.back();
  }

  template <class Value>
  bool place(Value&& value) {
    *slot() = ordered_json(std::forward<Value>(value));
    return true;
  }

  // A container is the last member or item of the one around it, so its address holds while it
  // is open: only it grows.
  bool open(ordered_json::value_t type) {
    if (static_cast<int>(open_.size()) >= depthLimit_) {
      tooDeep_ = true;
      return false;
    }
    ordered_json* at = slot();
    *at = ordered_json(type);
    open_.push_back(at);
    return true;
  }

  // The first of each key's members takes the last one's value; the later ones go.
  void removeRepeats(Object& object) {
    Members& members = object;
    const std::size_t count = members.size();
    if (count < 2) return;
    repeatOf_.assign(count, count);
    bool repeats = false;
    if (count <= pairwiseMembers) {
      for (std::size_t later = 1; later < count; ++later) {
        for (std::size_t earlier = 0; earlier < later; ++earlier) {
          ++work_.keyComparisons;
          if (repeatOf_[earlier] == count && members[earlier].first == members[later].first) {
            repeatOf_[later] = earlier;
            repeats = true;
            break;
          }
        }
      }
    } else {
      firstOf_.clear();
      firstOf_.reserve(count);
      for (std::size_t index = 0; index < count; ++index) {
        const auto [found, added] = firstOf_.try_emplace(std::string_view(members[index].first), index);
        if (!added) {
          repeatOf_[index] = found->second;
          repeats = true;
        }
      }
    }
    if (!repeats) return;
    Members kept;
    kept.reserve(count);
    for (std::size_t index = 0; index < count; ++index)
      if (repeatOf_[index] != count) members[repeatOf_[index]].second = std::move(members[index].second);
    for (std::size_t index = 0; index < count; ++index)
      if (repeatOf_[index] == count) kept.emplace_back(members[index].first, std::move(members[index].second));
    members.swap(kept);
  }

  // Keys are told apart by a table whose comparisons the work counts.
  struct CountedEqual {
    std::size_t* comparisons;
    bool operator()(std::string_view a, std::string_view b) const {
      ++*comparisons;
      return a == b;
    }
  };

  const int depthLimit_;
  JsonReadWork& work_;
  ordered_json root_;
  std::vector<ordered_json*> open_;
  ordered_json* member_ = nullptr;
  bool tooDeep_ = false;
  std::string error_;
  std::vector<std::size_t> repeatOf_;  // per member: the first of its key, or the count when it is that
  std::unordered_map<std::string_view, std::size_t, std::hash<std::string_view>, CountedEqual> firstOf_{
      0, std::hash<std::string_view>{}, CountedEqual{&work_.keyComparisons}};
};

}  // namespace

ordered_json readOrderedJson(std::string_view text, int depthLimit, JsonReadWork* work) {
  // The parser takes a NUL byte for the end of its input: "{}" and then anything would pass.
  if (text.find('\0') != std::string_view::npos) throw std::invalid_argument("body is not JSON: a NUL byte");
  JsonReadWork ignored;
  Builder builder(depthLimit, work ? *work : ignored);
  if (!ordered_json::sax_parse(text, &builder)) {
    if (builder.tooDeep())
      throw std::invalid_argument("body nests deeper than " + std::to_string(depthLimit) + " levels");
    throw std::invalid_argument("body is not JSON: " + builder.error());
  }
  return std::move(builder.root());
}

}  // namespace tessaray_engine
