#include "core/ids.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "platform/encoding.hpp"

namespace tessellar::core {

std::string generate_id(std::string_view prefix) {
  // Two calls in one microsecond (or a clock stepped back) would repeat a value: each id takes at least one more
  // than the last one handed out in this process, so ids never collide and keep their order.
  static std::atomic<std::int64_t> last{0};
  const auto now = static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  std::int64_t previous = last.load(std::memory_order_relaxed);
  std::int64_t micros = 0;
  do {
    micros = now > previous ? now : previous + 1;
  } while (!last.compare_exchange_weak(previous, micros, std::memory_order_relaxed));
  std::string id(prefix);
  id += '-';
  id += std::to_string(micros);
  return id;
}

std::string generate_uuid_hex() {
  return platform::random_uuid_hex();
}

std::string hyphenated_uuid(std::string_view hex) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += hex[i];
  }
  return out;
}

std::optional<std::string> canonical_uuid(std::string_view text) {
  std::string hex;
  hex.reserve(32);
  if (text.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (text[i] == '-')) return std::nullopt;
      if (!dash) hex += text[i];
    }
  } else if (text.size() == 32) {
    hex = text;
  } else {
    return std::nullopt;
  }
  for (char& c : hex) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return hyphenated_uuid(hex);
}

std::string generate_uuid_id(std::string_view prefix) {
  std::string id(prefix);
  id += '-';
  id += generate_uuid_hex();
  return id;
}

std::string now_iso() {
  return format_iso(std::chrono::system_clock::now());
}

std::string format_iso(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto nanos = time_point_cast<nanoseconds>(time);
  // floor, not truncation, so times before the epoch land on the right day and second.
  const auto day = floor<days>(nanos);
  const auto second = floor<seconds>(nanos);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{second - day};
  const auto fraction = static_cast<long long>((nanos - second).count());

  char buffer[64];
  int length = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                             static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                             static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                             static_cast<int>(clock.seconds().count()));
  std::string text(buffer, static_cast<std::size_t>(length));
  if (fraction != 0) {
    if (fraction % 1'000'000 == 0) {
      length = std::snprintf(buffer, sizeof buffer, ".%03lld", fraction / 1'000'000);
    } else if (fraction % 1'000 == 0) {
      length = std::snprintf(buffer, sizeof buffer, ".%06lld", fraction / 1'000);
    } else {
      length = std::snprintf(buffer, sizeof buffer, ".%09lld", fraction);
    }
    text.append(buffer, static_cast<std::size_t>(length));
  }
  text += "+00:00";
  return text;
}

}  // namespace tessellar::core
