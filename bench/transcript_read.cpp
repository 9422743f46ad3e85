// Reads a generated 50 MB transcript (10,000 entries: user prompts, assistant replies with thinking and tool
// calls, tool results) with the transcript reader, and the same file's lines with simdjson on-demand, which
// reads each line's type and every text of its message, as the peer. Prints both times and their ratio; the
// goal is a ratio of at most 2. The file is generated at run time in a temp directory and removed after.
//
//   bench_transcript_read [--quick] [--runs N]
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "measure.hpp"
#include "pi/transcript_reader.hpp"

namespace bench_transcript_read {

namespace fs = std::filesystem;

// Builds filler text that is already escaped for a JSON string: in the file the quoted word is
// \"quoted\" and the result word ends in the two characters \n, so both readers have escapes to
// undo. The last word may run past the limit: the longest word with its space is 11 bytes, so the
// text ends at most 10 bytes over.
std::string words(std::mt19937_64& rng, std::size_t bytes) {
  static const char* kWords[] = {"build", "the",   "session", "file", "\\\"quoted\\\"", "tool", "result\\n",
                                 "über",  "value", "line",    "x",    "commit"};
  std::string out;
  while (out.size() < bytes) {
    out += kWords[rng() % 12];
    out += ' ';
  }
  return out;
}

// The fixed seed gives the same words on each run, so times from different runs compare. Four
// entries in a row carry about 2000 + 2700 + 9000 + 6000 = 19,700 bytes of text, so 10,000 entries
// make a little over 49 MB and the quick 200 about 1 MB.
void generate(const fs::path& path, int entries) {
  std::mt19937_64 rng(7);
  std::ofstream out(path, std::ios::binary);
  out << R"({"type":"session","version":3,"id":"01a277cd-d164-7008-92ce-9d75d7f28786","timestamp":"2026-12-15T03:45:06.917Z","cwd":"/w"})"
      << "\n";
  for (int i = 0; i < entries; ++i) {
    // The seconds run from 10 to 59, so they have two digits without padding; the order of the
    // entries does not depend on them.
    const std::string stamp = "2026-12-15T03:45:" + std::to_string(10 + i % 50) + ".000Z";
    // The head leaves the message object open. The tail of each case closes first the message and
    // then the line's own object, hence the two braces at its end.
    const std::string head = R"({"type":"message","id":")" + std::to_string(10'000'000 + i) +
                             R"(","parentId":null,"timestamp":")" + stamp + R"(","message":{)";
    switch (i % 4) {
      case 0:
        out << head << R"("role":"user","content":[{"type":"text","text":")" << words(rng, 2000)
            << R"("}],"timestamp":1797306306942}})"
            << "\n";
        break;
      case 1:
        out << head << R"("role":"assistant","content":[{"type":"thinking","thinking":")" << words(rng, 2500)
            << R"("},{"type":"toolCall","id":"call_1","name":"bash","arguments":{"command":")" << words(rng, 200)
            << R"("}}],"usage":{"input":1,"output":2,"cacheRead":0,"cacheWrite":0,"totalTokens":3,"cost":{"total":0.1}},"timestamp":1797306307005}})"
            << "\n";
        break;
      case 2:
        out << head << R"("role":"toolResult","toolName":"bash","content":[{"type":"text","text":")" << words(rng, 9000)
            << R"("}],"isError":false,"timestamp":1797306307118}})"
            << "\n";
        break;
      default:
        out << head << R"("role":"assistant","content":[{"type":"text","text":")" << words(rng, 6000)
            << R"("}],"timestamp":1797306307290}})"
            << "\n";
    }
  }
}

// The peer: each line parsed on demand, its type and its message's texts read.
std::size_t peer_read(const fs::path& path) {
  // The whole file is loaded once with simdjson's padding after its end, and the lines are then
  // parsed in place, without a copy per line.
  simdjson::padded_string text = simdjson::padded_string::load(path.string()).value();
  simdjson::ondemand::parser parser;
  std::size_t seen = 0;
  std::string_view all(text.data(), text.size());
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    // A last line without a newline ends at the end of the file.
    if (end == std::string_view::npos) end = all.size();
    if (end > start) {
      // The third argument is the memory readable from this line's start. The parser may read past
      // the line's end, into the following lines or, at the last line, into the padding.
      auto doc = parser.iterate(text.data() + start, end - start, text.size() - start + simdjson::SIMDJSON_PADDING);
      std::string_view type = doc["type"].get_string().value();
      if (type == "message") {
        auto message = doc["message"];
        for (auto block : message["content"].get_array()) {
          std::string_view block_type = block["type"].get_string().value();
          // A text block keeps its string under "text" and a thinking block under "thinking", so
          // the type doubles as the key. Tool calls are passed over.
          if (block_type == "text" || block_type == "thinking") {
            // The size is that of the unescaped string, so an escaped quote counts as one byte.
            seen += block[block_type].get_string().value().size();
          }
        }
      }
    }
    start = end + 1;
  }
  return seen;
}

double seconds(auto&& fn) {
  const auto begin = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

int run(int argc, char** argv) {
  const bool quick = bench::quick_mode(argc, argv);
  int runs = quick ? 1 : 5;
  for (int i = 1; i + 1 < argc; ++i) {
    // The flag needs a value after it, and a value that is not a number reads as 0 and is raised
    // to 1. It overrides the count chosen by quick mode.
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  const fs::path dir =
      fs::temp_directory_path() / ("tessellar-bench-transcript-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  const fs::path path = dir / "session.jsonl";
  generate(path, quick ? 200 : 10'000);
  const double mb = static_cast<double>(fs::file_size(path)) / 1e6;
  // Both start far above any real time, as the smallest of the runs is kept: that is the run least
  // disturbed by the rest of the machine.
  double ours = 1e9, peer = 1e9;
  std::size_t events = 0, texts = 0;
  // The two readers take turns on the same file, so a slow spell of the machine is likely to touch
  // both.
  for (int run = 0; run < runs; ++run) {
    ours = std::min(ours, seconds([&] {
                      auto read = tessellar::pi::parse_session_file(path, false, std::nullopt);
                      if (!read) {
                        std::fprintf(stderr, "%s\n", read.error().text.c_str());
                        std::exit(1);
                      }
                      events = read->record.events.size();
                    }));
    peer = std::min(peer, seconds([&] { texts = peer_read(path); }));
  }
  fs::remove_all(dir);
  std::printf("transcript %.1f MB, %zu events, %zu text bytes\n", mb, events, texts);
  std::printf("reader   %.1f ms\nsimdjson on-demand %.1f ms\nratio %.2f (goal: at most 2)\n", ours * 1e3, peer * 1e3,
              ours / peer);
  return 0;
}

}  // namespace bench_transcript_read
