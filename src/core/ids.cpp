#include "core/ids.hpp"

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "platform/encoding.hpp"

namespace tessellar::core {

std::string generate_id(std::string_view prefix) {
  std::string id;
  generate_id_into(id, prefix);
  return id;
}

void generate_id_into(std::string& out, std::string_view prefix) {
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
  // The digits go straight into the id: sixteen of them would not fit a short string of their own.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, micros).ptr;
  out.clear();
  out.reserve(prefix.size() + 1 + static_cast<std::size_t>(end - digits));
  out += prefix;
  out += '-';
  out.append(digits, end);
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

namespace {

// Writes the last `width` digits of `value` (not negative), zero-padded, ending before `end`.
void put_digits(char* end, long long value, int width) {
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// The text of format_iso in `buffer`; its length.
std::size_t write_iso(char* buffer, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto nanos = time_point_cast<nanoseconds>(time);
  // floor, not truncation, so times before the epoch land on the right day and second.
  const auto day = floor<days>(nanos);
  const auto second = floor<seconds>(nanos);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{second - day};
  const auto fraction = static_cast<long long>((nanos - second).count());

  // Every log entry and row stamp comes through here: the digits are placed by hand rather than by snprintf. The
  // clock's nanoseconds reach from 1677 to 2262, so the year always has four digits.
  put_digits(buffer + 4, static_cast<int>(date.year()), 4);
  buffer[4] = '-';
  put_digits(buffer + 7, static_cast<unsigned>(date.month()), 2);
  buffer[7] = '-';
  put_digits(buffer + 10, static_cast<unsigned>(date.day()), 2);
  buffer[10] = 'T';
  put_digits(buffer + 13, clock.hours().count(), 2);
  buffer[13] = ':';
  put_digits(buffer + 16, clock.minutes().count(), 2);
  buffer[16] = ':';
  put_digits(buffer + 19, clock.seconds().count(), 2);
  std::size_t length = 19;
  if (fraction != 0) {
    // The fewest groups of three digits that hold the fraction exactly.
    int width = 9;
    long long digits = fraction;
    if (fraction % 1'000'000 == 0) {
      width = 3, digits = fraction / 1'000'000;
    } else if (fraction % 1'000 == 0) {
      width = 6, digits = fraction / 1'000;
    }
    buffer[length] = '.';
    put_digits(buffer + length + 1 + width, digits, width);
    length += 1 + static_cast<std::size_t>(width);
  }
  std::memcpy(buffer + length, "+00:00", 6);
  return length + 6;
}

}  // namespace

std::string format_iso(std::chrono::system_clock::time_point time) {
  char buffer[64];
  return std::string(buffer, write_iso(buffer, time));
}

void format_iso_into(std::string& out, std::chrono::system_clock::time_point time) {
  char buffer[64];
  out.assign(buffer, write_iso(buffer, time));
}

void now_iso_into(std::string& out) {
  format_iso_into(out, std::chrono::system_clock::now());
}

}  // namespace tessellar::core
