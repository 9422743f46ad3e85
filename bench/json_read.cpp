// Reads a generated runtime log (JSON lines of LogEntry) three ways over the same bytes: the record
// engine, nlohmann::json with field extraction, and simdjson on-demand as the near-limit reference.
// Prints MB/s (10^6 bytes of the file per second) and the engine's ratios against both peers, once with
// fresh memory for every run and once with a warm heap; the goal line judges the warm heap, where the
// readers differ by their own work and not by the page faults they all share.
//
//   bench_json_read [--quick] [--size-mb N] [--runs N]
//
// Exit status is 0 whatever the speeds are; it is 1 only when the three readers disagree.
#include <simdjson.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/api.hpp"
#include "json/tree_text.hpp"
#include "measure.hpp"
#include "records/diagnostics.hpp"

namespace bench_json_read {

using tessellar::records::LogEntry;
namespace fs = std::filesystem;

// Thrown to end the run with status 1; unwinding removes the temp dir.
struct Failure {
  // The text that run(argc, argv) prints to stderr after the program's name.
  std::string message;
};

// Failure does not derive from std::exception, so the catch in read_nlohmann cannot swallow it and
// wrap it a second time.
[[noreturn]] void die(std::string message) {
  throw Failure{std::move(message)};
}

// ---- deterministic log generation ----------------------------------------------------------------

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {  // splitmix64: the same sequence on every platform
    // The unsigned addition is meant to wrap around at 2^64. Each draw moves the state on by one
    // fixed step, and the lines below only mix a copy of it.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1. n must not be 0, as the remainder would be undefined.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  bool percent(unsigned p) { return below(100) < p; }
  template <class C>
  const auto& pick(const C& items) {
    // Returns a reference into the container, so the container must not be empty and must outlive
    // the use of the result. The tables below are constants and meet both needs.
    return items[below(std::size(items))];
  }

 private:
  // The only state of the generator. Adding, dropping or moving a draw changes everything
  // generated after it.
  std::uint64_t state_;
};

// Every fragment below is already JSON string content (escapes written out), so lines are assembled
// by concatenation and the readers have real escapes to decode.
constexpr std::array<std::string_view, 16> kTargets = {
    "dispatcher.tick.completed",
    "dispatcher.tick.requested",
    "agent.session.loaded",
    "agent.queue.updated",
    "storage.sqlite",
    "tool.bridge",
    "app.bootstrap",
    "mailbox.sent",
    "notes.updated",
    "pi.runtime.resolve",
    "pi.dispatch.blocked",
    "project.updated",
    "session.stream",
    "remote.server.request",
    "task.lane.dispatch",
    "logs.export",
};

constexpr std::array<std::string_view, 14> kNames = {
    "Café backlog",   "r\\u00e9sum\\u00e9 parser",
    "Zürich rollout", "naïve merge",
    "日本語のメモ",   "Привет мир",
    "🚀 launch prep",  "\\\"quoted\\\" title",
    "plain-project",  "tessellar-core",
    "São Paulo ops",  "em\\u2014dash notes",
    "Ελληνικά",       "build \\ud83d\\udd27 fix",
};

// Four backslashes in the source are two in the log and one after decoding, so the Windows path
// reads back as C:\Users\dev\repo.
constexpr std::array<std::string_view, 8> kPaths = {
    "/Users/ana/Projects/tessellar/src/core/dispatcher.cpp",
    "/Users/jörg/Code/Über App/README.md",
    "/Users/ana/.tessellar/sessions/2026/12/15/session-7f3a.jsonl",
    "docs/notes/weekly\\u00a0review.md",
    "/tmp/tessellar-worktrees/task-1042",
    "C:\\\\Users\\\\dev\\\\repo",
    "/Users/ana/Library/Application Support/Tessellar/logs/runtime.log",
    "docs/design/ideas—draft.md",
};

// Line breaks appear here only as the escape \n. A raw newline would cut the entry in two when
// split_lines divides the file.
constexpr std::array<std::string_view, 6> kErrors = {
    "database is locked",
    "unexpected token at line 3: \\\"}\\\"",
    "No such file or directory (os error 2)",
    "connection reset by peer",
    "Pi exited with status 1:\\nError: model not found\\n    at resolveModel (index.js:42:11)",
    "permission denied for actor \\\"agent:reviewer\\\"",
};

// Takes one draw per digit, so the length asked for also decides how far the generator moves on.
std::string hex_id(Rng& rng, std::size_t digits) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < digits; ++i) out.push_back(hex[rng.below(16)]);
  return out;
}

// Builds the text for one target as JSON string content that is still escaped. generate_log puts
// it between quotes as it is, so a new fragment must bring its own escapes.
std::string message_for(Rng& rng, std::string_view target) {
  // Drawn for every target, even those whose text does not use it. Moving it into the branches
  // that do would shift all later draws and so change the log.
  const std::string n = std::to_string(rng.below(5000));
  std::string m;
  if (target == "dispatcher.tick.completed") {
    m = "Dispatcher tick completed with " + std::to_string(rng.below(12)) + " action(s)";
  } else if (target == "dispatcher.tick.requested") {
    m = "Requested dispatcher check " + n + " after task " + std::string(rng.pick(kNames)) + " moved";
  } else if (target == "agent.session.loaded") {
    m = "Loaded agent session " + hex_id(rng, 8) + "-" + hex_id(rng, 4) + " for agent " +
        std::string(rng.pick(kNames)) + " in project " + std::string(rng.pick(kNames));
  } else if (target == "agent.queue.updated") {
    m = "Queued agent work " + hex_id(rng, 12);
  } else if (target == "storage.sqlite") {
    m = "Opened database at " + std::string(rng.pick(kPaths));
  } else if (target == "tool.bridge") {
    // The port lies between 40000 and 59999.
    m = "Tool bridge listening on http://127.0.0.1:" + std::to_string(40000 + rng.below(20000));
  } else if (target == "app.bootstrap") {
    m = "Tessellar backend initialized";
  } else if (target == "mailbox.sent") {
    m = "Sent mailbox delivery " + hex_id(rng, 10) + " to " + std::string(rng.pick(kNames));
  } else if (target == "notes.updated") {
    m = "Updated note " + std::string(rng.pick(kPaths)) + " in project " + std::string(rng.pick(kNames));
  } else if (target == "pi.runtime.resolve") {
    m = "Unable to resolve Pi runtime: " + std::string(rng.pick(kErrors));
  } else if (target == "pi.dispatch.blocked") {
    m = "Dispatching disabled because Pi runtime resolution failed: " + std::string(rng.pick(kErrors));
  } else if (target == "project.updated") {
    m = "Updated project " + std::string(rng.pick(kNames));
  } else if (target == "session.stream") {
    m = "Agent said: \\\"" + std::string(rng.pick(kNames)) + " is ready\\\"\\nNext: review " +
        std::string(rng.pick(kPaths));
  } else if (target == "remote.server.request") {
    m = "GET /api/tasks/" + n + " 200 in " + std::to_string(rng.below(900)) + "ms";
  } else if (target == "task.lane.dispatch") {
    m = "Dispatched task #" + n + " (" + std::string(rng.pick(kNames)) + ") to lane \\u201cReview\\u201d";
  } else {
    // The branch for "logs.export", and also for a target added to kTargets without a branch of
    // its own.
    m = "Created log bundle at " + std::string(rng.pick(kPaths));
  }
  // Some entries carry a failure detail, a few a long captured output of many lines.
  if (rng.percent(10)) m += ": " + std::string(rng.pick(kErrors));
  // These rare entries give the readers long strings full of escapes, among many short ones.
  if (rng.percent(3)) {
    m += "\\n--- stderr ---";
    // Between 5 and 44 lines. All of them stay inside one JSON string, so the entry is still a
    // single line of the log.
    const std::size_t lines = 5 + rng.below(40);
    for (std::size_t i = 0; i < lines; ++i) {
      m += "\\n\\t";
      m += rng.percent(50) ? std::string(rng.pick(kPaths)) : std::string(rng.pick(kErrors));
      m += " (" + std::string(rng.pick(kNames)) + ")";
    }
  }
  return m;
}

// "2026-12-15T06:00:00.123456+00:00" for microseconds since the epoch.
std::string timestamp_text(std::int64_t micros) {
  using namespace std::chrono;
  const sys_time<microseconds> t{microseconds{micros}};
  // Splits the instant at midnight UTC: the whole days give the calendar date, and the rest,
  // always less than 24 hours, gives the time of day.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> time{t - day};
  char buf[48];
  // The zero padding keeps the width fixed at 32 characters: 123 microseconds print as .000123.
  // The buffer of 48 has room for that and the terminator.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02lld.%06lld+00:00", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()), static_cast<long long>(time.subseconds().count()));
  return buf;
}

// Returns whole lines only. The loop stops after the entry that reaches target_bytes, so the text
// can be longer than asked for by part of that entry. With a target of 1 it holds exactly one
// entry.
std::string generate_log(std::size_t target_bytes) {
  // A fixed seed gives repeated runs of the same program the same bytes to read, so their speeds
  // can be compared.
  Rng rng(20261215);
  std::int64_t micros = 1'797'314'400'000'000;  // 2026-12-15T06:00:00Z
  std::string out;
  // The extra space is for the last entry running past the target. A longer one only costs a
  // reallocation.
  out.reserve(target_bytes + 4096);
  while (out.size() < target_bytes) {
    // Steps of 0 to 249,999 microseconds, so time never runs backwards. A step of 0 repeats the
    // previous id, which does no harm because entries are compared by position.
    micros += static_cast<std::int64_t>(rng.below(250'000));
    // One draw decides the level by rising limits: 5% trace, 20% debug, 55% info, 12% warn and 8%
    // error. A roll of 79 is still info, 80 is warn.
    const std::size_t roll = rng.below(100);
    const std::string_view level = roll < 5    ? "trace"
                                   : roll < 25 ? "debug"
                                   : roll < 80 ? "info"
                                   : roll < 92 ? "warn"
                                               : "error";
    const std::string_view target = rng.pick(kTargets);
    // The members must be written in the order id, level, target, message, timestamp, because
    // read_simdjson accepts no other.
    out += R"({"id":"log-)";
    out += std::to_string(micros);
    out += R"(","level":")";
    out += level;
    out += R"(","target":")";
    out += target;
    out += R"(","message":")";
    out += message_for(rng, target);
    out += R"(","timestamp":")";
    out += timestamp_text(micros);
    out += "\"}\n";
  }
  return out;
}

// The generated file lives only in a temp dir of this run.
class TempDir {
 public:
  // The process id keeps benchmarks running at the same time out of each other's files.
  TempDir() : path_(fs::temp_directory_path() / ("tessellar-bench-json-read-" + std::to_string(::getpid()))) {
    // Process ids are reused, so a run that was killed may have left a folder of this name.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The overload with an error code does not throw on a failed removal. An exception leaving
    // this destructor while a Failure unwinds would terminate the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would delete the folder while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Returns views into text, which must outlive them. Empty lines are dropped: "a\n\nb" gives "a"
// and "b", so line numbers in later messages count only non-empty lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::size_t len = nl == std::string_view::npos ? text.size() : nl;
    if (len > 0) lines.push_back(text.substr(0, len));
    // Without a newline the rest is the last line, and removing all of it ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return lines;
}

// ---- the three readers -----------------------------------------------------------------------------

using Lines = std::vector<std::string_view>;

std::vector<LogEntry> read_engine(const Lines& lines) {
  std::vector<LogEntry> out;
  out.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto entry = tessellar::json::read_text<LogEntry>(lines[i]);
    // Messages count lines from 1, the index from 0.
    if (!entry) die("engine failed on line " + std::to_string(i + 1) + ": " + entry.error().message);
    out.push_back(std::move(*entry));
  }
  return out;
}

std::vector<LogEntry> read_nlohmann(const Lines& lines) {
  std::vector<LogEntry> out;
  out.reserve(lines.size());
  try {
    for (const std::string_view line : lines) {
      nlohmann::json j = tessellar::json::parse_tree(line);
      LogEntry e;
      // get_ref hands out the string inside the tree, so moving it saves a copy that would count
      // against this reader. A missing member or one that is not a string throws, and the catch
      // below turns that into a Failure.
      e.id = std::move(j.at("id").get_ref<std::string&>());
      e.level = std::move(j.at("level").get_ref<std::string&>());
      e.target = std::move(j.at("target").get_ref<std::string&>());
      e.message = std::move(j.at("message").get_ref<std::string&>());
      e.timestamp = std::move(j.at("timestamp").get_ref<std::string&>());
      out.push_back(std::move(e));
    }
  } catch (const std::exception& e) {
    die(std::string("nlohmann failed: ") + e.what());
  }
  return out;
}

// Each line is a view into the padded file buffer, so the bytes after it serve as simdjson's padding.
std::vector<LogEntry> read_simdjson(const Lines& lines, const simdjson::padded_string& buffer) {
  namespace od = simdjson::ondemand;
  // The expected members in file order. slots below lists the matching fields of LogEntry in the
  // same order, and the two must change together.
  static constexpr std::array<std::string_view, 5> keys = {"id", "level", "target", "message", "timestamp"};
  // simdjson may read beyond the end of its input and wants to know how many bytes it can touch.
  // Measured to the end of the padding, even the last line has SIMDJSON_PADDING bytes behind it.
  const char* const buffer_end = buffer.data() + buffer.size() + simdjson::SIMDJSON_PADDING;
  std::size_t longest = 0;
  // Sizing the parser once for the longest line means no line makes it grow inside the loop.
  for (const auto line : lines) longest = std::max(longest, line.size());
  od::parser parser;
  if (auto err = parser.allocate(longest)) die(std::string("simdjson: ") + simdjson::error_message(err));
  std::vector<LogEntry> out;
  out.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const auto fail = [&](simdjson::error_code code) {
      die("simdjson failed on line " + std::to_string(i + 1) + ": " + simdjson::error_message(code));
    };
    od::document doc;
    if (auto err =
            parser.iterate(line.data(), line.size(), static_cast<std::size_t>(buffer_end - line.data())).get(doc))
      fail(err);
    od::object obj;
    if (auto err = doc.get_object().get(obj)) fail(err);
    LogEntry e;
    std::array<std::string*, 5> slots = {&e.id, &e.level, &e.target, &e.message, &e.timestamp};
    std::size_t n = 0;
    for (auto field : obj) {
      std::string_view key;
      if (auto err = field.unescaped_key().get(key)) fail(err);
      // The count is tested first, so a sixth member is refused before keys is indexed out of
      // range. A member out of order, such as "target" where "level" is due, is refused too.
      if (n >= keys.size() || key != keys[n]) fail(simdjson::INCORRECT_TYPE);
      std::string_view value;
      if (auto err = field.value().get_string().get(value)) fail(err);
      // value points into memory the parser uses again for the next line, so the text must be
      // copied here.
      slots[n++]->assign(value);
    }
    // Catches an object that ends early: the loop alone would accept one holding just "id" and
    // "level".
    if (n != keys.size()) fail(simdjson::NO_SUCH_FIELD);
    // On-demand parsing looks only at what is asked for, so text after the closing brace would go
    // unnoticed. Only a position past the end means the whole line was used.
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) fail(simdjson::TRAILING_CONTENT);
    out.push_back(std::move(e));
  }
  return out;
}

void check_same(const std::vector<LogEntry>& expected, const std::vector<LogEntry>& got, std::string_view who) {
  // Equal sizes are what allow the loop below to index both lists with i.
  if (expected.size() != got.size())
    die(std::string(who) + " read " + std::to_string(got.size()) + " entries, the engine " +
        std::to_string(expected.size()));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Stops at the first entry that differs, and prints both versions in full.
    if (expected[i] == got[i]) continue;
    const auto& a = expected[i];
    const auto& b = got[i];
    die(std::string(who) + " differs from the engine at line " + std::to_string(i + 1) + ":\n  engine: " + a.id +
        " | " + a.level + " | " + a.target + " | " + a.message + " | " + a.timestamp + "\n  " + std::string(who) +
        ": " + b.id + " | " + b.level + " | " + b.target + " | " + b.message + " | " + b.timestamp);
  }
}

// A truncated line in the middle of the log: the engine names the fault and its position.
void broken_line_pass(const Lines& lines) {
  // Copies the views, not the text, so the caller's lines stay whole.
  Lines copy = lines;
  const std::size_t middle = copy.size() / 2;
  // Keeps the first two thirds, for example 200 of 300 bytes, which cuts off the closing brace.
  // The string must live as long as copy, which holds a view of it.
  const std::string broken(copy[middle].substr(0, copy[middle].size() * 2 / 3));
  copy[middle] = broken;
  std::size_t ok = 0;
  std::vector<std::pair<std::size_t, std::string>> errors;
  for (std::size_t i = 0; i < copy.size(); ++i) {
    auto entry = tessellar::json::read_text<LogEntry>(copy[i]);
    if (entry)
      ++ok;
    else
      errors.emplace_back(i, entry.error().message);
  }
  // Besides the fault being found, this checks that it does not spill over to the lines around it.
  if (errors.size() != 1 || errors[0].first != middle)
    die("broken-line pass: expected exactly one error, on line " + std::to_string(middle + 1) + ", got " +
        std::to_string(errors.size()));
  std::printf("broken line %zu of %zu (%zu others read): %s\n", middle + 1, copy.size(), ok, errors[0].second.c_str());
  std::printf("  text: %s\n", broken.c_str());
}

// From here on freed memory is kept for reuse instead of being returned to the system, so that the
// best of the repeated runs measures reading and not the kernel handing out zeroed pages.
void keep_freed_memory() {
#if defined(__GLIBC__)
  // Large blocks would otherwise come from mmap and go back to the system as soon as they are
  // freed. With none allowed they are taken from the heap.
  mallopt(M_MMAP_MAX, 0);
  // Stops free from shrinking the heap when its top becomes unused.
  mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
#endif
}

struct Options {
  double size_mb = 60.0;
  int runs = 5;
};

Options parse_options(int argc, char** argv) {
  Options o;
  const auto usage = [&] {
    // Leaves with status 2, apart from the 1 of a failed run. std::exit skips the destructors of
    // local objects, which is fine here because the temp dir does not exist yet.
    std::fprintf(stderr, "usage: %s [--size-mb N] [--runs N]\n", argv[0]);
    std::exit(2);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Both options take a value, so an argument with nothing after it is an error whatever it is.
    if (i + 1 >= argc) usage();
    char* end = nullptr;
    if (arg == "--size-mb") {
      o.size_mb = std::strtod(argv[++i], &end);
      // Written as a negation so that "nan" is refused as well, since every comparison with it is
      // false. An empty argument parses as 0 and fails here too.
      if (*end != '\0' || !(o.size_mb > 0.0) || o.size_mb > 4000.0) usage();
    } else if (arg == "--runs") {
      o.runs = static_cast<int>(std::strtol(argv[++i], &end, 10));
      if (*end != '\0' || o.runs < 1 || o.runs > 1000) usage();
    } else {
      usage();
    }
  }
  return o;
}

int run(const Options& options) {
  // Declared first and so destroyed last, after everything that reads the file has gone.
  TempDir dir;
  const fs::path file = dir.path() / "runtime.jsonl";
  {
    // A tiny size such as 0.0000001 MB rounds down to 0 bytes. The minimum of 1 still yields one
    // entry, which the division by lines.size() and the broken-line pass depend on. The block
    // frees this text and closes the file before it is loaded again.
    const std::string text = generate_log(std::max<std::size_t>(1, static_cast<std::size_t>(options.size_mb * 1e6)));
    std::ofstream f(file, std::ios::binary);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    // The stream buffers its output, so a full disk may show only at the flush.
    if (!f.flush()) die("cannot write " + file.string());
  }
  simdjson::padded_string buffer;
  if (auto err = simdjson::padded_string::load(file.string()).get(buffer))
    die("cannot read " + file.string() + ": " + simdjson::error_message(err));
  // The lines point into buffer, which must stay alive and unchanged until the last reader has
  // run.
  const Lines lines = split_lines(std::string_view(buffer.data(), buffer.size()));
  const double megabytes = static_cast<double>(buffer.size()) / 1e6;

  std::printf("bench_json_read: %.1f MB in %zu lines (%zu bytes on average), best of %d runs\n", megabytes,
              lines.size(), buffer.size() / lines.size(), options.runs);

  // The engine's result is the standard for all later comparisons. Both peers are checked against
  // it before anything is timed.
  const std::vector<LogEntry> reference = read_engine(lines);
  check_same(reference, read_nlohmann(lines), "nlohmann");
  check_same(reference, read_simdjson(lines, buffer), "simdjson");

  struct Contender {
    const char* name;
    // The indirect call happens once per pass over the whole file, so it adds nothing noticeable
    // to the time.
    std::function<std::vector<LogEntry>()> run;
  };
  // The order matters: the ratios below take index 0 as the engine, 1 as nlohmann and 2 as
  // simdjson.
  const std::array<Contender, 3> contenders = {{
      {"engine read_text<LogEntry>", [&] { return read_engine(lines); }},
      {"nlohmann::json::parse + fields", [&] { return read_nlohmann(lines); }},
      {"simdjson on-demand", [&] { return read_simdjson(lines, buffer); }},
  }};
  // Best of the rounds per reader; rounds interleave the readers so that a noisy spell does not
  // favour one of them. Returns engine/nlohmann and engine/simdjson.
  const auto measure = [&](const char* title) {
    std::array<double, 3> best;
    // Larger than any real time, so the first round always replaces it.
    best.fill(1e300);
    for (int round = 0; round < options.runs; ++round) {
      for (std::size_t i = 0; i < contenders.size(); ++i) {
        const auto start = std::chrono::steady_clock::now();
        // The result lives until the end of this pass, after the clock has been read. Neither
        // freeing it nor comparing it counts as reading time.
        std::vector<LogEntry> got = contenders[i].run();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best[i] = std::min(best[i], took.count());
        check_same(reference, got, contenders[i].name);
      }
    }
    std::array<double, 3> mbps;
    // For example, 60 MB in 0.05 s is 1200 MB/s.
    for (std::size_t i = 0; i < 3; ++i) mbps[i] = megabytes / best[i];
    std::printf("%s\n", title);
    for (std::size_t i = 0; i < 3; ++i)
      std::printf("  %-32s %9.1f MB/s  (%.3f s)\n", contenders[i].name, mbps[i], best[i]);
    // Above 1 the engine is faster: 1200 against 300 MB/s prints 4.00x.
    std::printf("  engine/nlohmann: %.2fx\n", mbps[0] / mbps[1]);
    std::printf("  engine/simdjson: %.2fx\n", mbps[0] / mbps[2]);
    return std::pair{mbps[0] / mbps[1], mbps[0] / mbps[2]};
  };

  // With the allocator's defaults every run gets its output memory fresh from the system, and the
  // page faults (costly on virtual machines) weigh the same on all three readers.
  measure("fresh memory (freed pages go back to the system after every run):");
  // Must come after the first measurement, as the setting holds for the whole process and is not
  // undone.
  keep_freed_memory();
  // The results are checked but not timed, so the cost of growing the heap stays out of the second
  // measurement.
  for (const auto& c : contenders) check_same(reference, c.run(), c.name);  // grows the heap once
  const auto [ratio, to_simdjson] =
      measure("warm heap (freed memory stays in the process, as in a long-lived reader):");
  // A missed goal is only printed and leaves the exit status at 0.
  std::printf("goal: engine >= 4.0x nlohmann: %s\n", ratio >= 4.0 ? "PASS" : "FAIL");
  std::printf("goal: engine >= 1.0x simdjson on-demand: %s\n", to_simdjson >= 1.0 ? "PASS" : "FAIL");

  broken_line_pass(lines);
  return 0;
}

int run(int argc, char** argv) {
  const bool quick = bench::quick_mode(argc, argv);
  Options options = parse_options(argc, argv);
  // Replaces both values, so a size or run count given along with quick mode has no effect.
  if (quick) options = {.size_mb = 0.5, .runs = 1};
  try {
    // The temp dir belongs to this inner call, so it is already removed when a Failure reaches the
    // handler below.
    return run(options);
  } catch (const Failure& f) {
    std::fprintf(stderr, "bench_json_read: %s\n", f.message.c_str());
    return 1;
  }
}

}  // namespace bench_json_read
