// Tool bridge round trips of a read command (`get_task` on a 10,000-task database) from 1 and from 16 clients on
// keep-alive loopback connections, against the same command body called directly and a bare loopback HTTP exchange
// (the bridge's health answer), all in one run. Its peer, in the same rounds and taking turns with it: a bare
// thread-per-connection server on loopback (bare_server.hpp) that reads the same request, does the same read (one
// task row by id, on a WAL connection of its own per connection) and answers as many bytes as the bridge does.
//
//   bench_bridge_round_trips [--quick] [tasks] [calls per client]     defaults: 10000 tasks, 400 calls
// Then the call split in two: the body against its own statements replayed, and the rest of the call against a bare
// exchange of the same sizes, and against a minimal Beast server's exchange (beast_server.hpp), the floor of an asio
// server's own.
// Goals: one client's median within 2x of (direct + bare exchange); the rest of a call within 2x the Beast exchange's
// CPU at 16 clients, a call's CPU at 16 clients within 1.05x its CPU at 1 client, and the body within 1.5x its
// statements. Beside them, the allocations of a call's server side against the Beast exchange's (malloc, calloc and
// realloc, counted by this program's own forms of them).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include "app_state.hpp"
#include "bare_server.hpp"
#include "beast_server.hpp"
#include "bridge/bridge_dispatch.hpp"
#include "bridge/tool_bridge.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/session_tracking.hpp"
#include "core/sqlite.hpp"
#include "loopback.hpp"
#include "measure.hpp"

extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* __libc_realloc(void* block, std::size_t size);
extern "C" void __libc_free(void* block);

namespace bench_bridge_round_trips {

// Allocations counted while `counting` is set, on every thread but the one that sends the requests.
std::atomic<bool> counting{false};
std::atomic<std::uint64_t> allocations{0};
thread_local bool uncounted = false;

inline void count_allocation() {
  if (counting.load(std::memory_order_relaxed) && !uncounted) allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace bench_bridge_round_trips

// The process's allocator, counted: glibc's own underneath.
extern "C" void* malloc(std::size_t size) {
  bench_bridge_round_trips::count_allocation();
  return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) {
  bench_bridge_round_trips::count_allocation();
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, std::size_t size) {
  bench_bridge_round_trips::count_allocation();
  return __libc_realloc(block, size);
}
extern "C" void free(void* block) {
  __libc_free(block);
}

namespace bench_bridge_round_trips {

namespace fs = std::filesystem;
using namespace tessellar;
using Clock = std::chrono::steady_clock;

using bench::fail;

[[noreturn]] void fail(const core::Failure& failure) {
  fail(failure.text);
}

class BenchRuntime : public core::SessionRuntime {
 public:
  void set_subscribed(bool) override {}
  void teardown_process() override {}
};

using Connection = bench::LoopbackConnection;

std::string post(const std::string& body) {
  return "POST /invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void add_json_text(std::string& out, const char* text) {
  out += '"';
  for (const char* c = text; *c; ++c) {
    if (*c == '"' || *c == '\\') {
      out += '\\';
      out += *c;
    } else if (static_cast<unsigned char>(*c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(*c));
      out += escaped;
    } else {
      out += *c;
    }
  }
  out += '"';
}

// The peer's handler for one connection: the task named by the request's `taskId`, every column of its row, as the
// answer's JSON, padded with spaces to `size` bytes.
bench::BareServer::Handler task_reader(const std::string& database, std::size_t size) {
  sqlite3* db = nullptr;
  if (::sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) fail("peer: open");
  ::sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* select = nullptr;
  if (::sqlite3_prepare_v3(db, "SELECT * FROM tasks WHERE id = ?1", -1, SQLITE_PREPARE_PERSISTENT, &select, nullptr) !=
      SQLITE_OK)
    fail("peer: prepare");
  // Closed with the connection's thread.
  const auto held = std::shared_ptr<sqlite3>(db, [select](sqlite3* d) {
    ::sqlite3_finalize(select);
    ::sqlite3_close(d);
  });
  return [held, select, size](std::string_view body) {
    constexpr std::string_view key = "\"taskId\":\"";
    const auto at = body.find(key);
    const auto id = at == std::string_view::npos
                        ? std::string_view()
                        : body.substr(at + key.size(), body.find('"', at + key.size()) - at - key.size());
    ::sqlite3_bind_text(select, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    std::string answer = "{\"success\":true,\"data\":{";
    if (::sqlite3_step(select) == SQLITE_ROW) {
      for (int column = 0; column < ::sqlite3_column_count(select); ++column) {
        if (column > 0) answer += ',';
        add_json_text(answer, ::sqlite3_column_name(select, column));
        answer += ':';
        const auto* text = reinterpret_cast<const char*>(::sqlite3_column_text(select, column));
        if (text == nullptr) {
          answer += "null";
        } else if (::sqlite3_column_type(select, column) == SQLITE_INTEGER) {
          answer += text;
        } else {
          add_json_text(answer, text);
        }
      }
    }
    ::sqlite3_reset(select);
    answer += "}}";
    if (answer.size() < size) answer.append(size - answer.size(), ' ');
    return answer;
  };
}

// The statements a call of the body runs, as SQLite ran them (its bound values written in), in order: trigger
// programs aside, since their statements run again with the statement that fires them.
std::vector<std::string> statements_of(const core::sqlite::Connection& db, const std::function<void()>& call) {
  std::vector<std::string> seen;
  const auto record = [](unsigned, void* context, void* statement, void* text) -> int {
    if (std::string_view(static_cast<const char*>(text)).starts_with("--")) return 0;
    char* expanded = ::sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
    if (expanded) static_cast<std::vector<std::string>*>(context)->emplace_back(expanded);
    ::sqlite3_free(expanded);
    return 0;
  };
  ::sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, record, &seen);
  call();
  ::sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
  return seen;
}

// The body's statements replayed on a connection of their own (its BEGIN and COMMIT among them): each prepared once
// and kept, every row stepped and every column read as text. What the body costs beyond its statements is
// its own work: the checks, the records and the answer's JSON.
class StatementReplay {
 public:
  StatementReplay(const std::string& database, const std::vector<std::string>& statements) {
    if (::sqlite3_open_v2(database.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) fail("replay: open");
    ::sqlite3_busy_timeout(db_, 5000);
    for (const auto& sql : statements) prepared_.push_back(prepare(sql));
  }
  ~StatementReplay() {
    for (auto* statement : prepared_) ::sqlite3_finalize(statement);
    ::sqlite3_close(db_);
  }
  StatementReplay(const StatementReplay&) = delete;
  StatementReplay& operator=(const StatementReplay&) = delete;

  // One call's statements; the bytes read, so that nothing is left unread.
  std::size_t once() {
    std::size_t bytes = 0;
    for (auto* statement : prepared_) bytes += step(statement);
    return bytes;
  }

 private:
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (::sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK)
      fail("replay: " + sql + ": " + ::sqlite3_errmsg(db_));
    return statement;
  }
  static std::size_t step(sqlite3_stmt* statement) {
    std::size_t bytes = 0;
    while (::sqlite3_step(statement) == SQLITE_ROW)
      for (int column = 0; column < ::sqlite3_column_count(statement); ++column) {
        (void)::sqlite3_column_text(statement, column);
        bytes += static_cast<std::size_t>(::sqlite3_column_bytes(statement, column));
      }
    ::sqlite3_reset(statement);
    return bytes;
  }
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> prepared_;
};

int run(int argc, char** argv) {
  const bool quick = bench::quick_mode(argc, argv);
  const int tasks = argc > 1 ? std::atoi(argv[1]) : quick ? 200 : 10000;
  const int calls = argc > 2 ? std::atoi(argv[2]) : quick ? 20 : 400;
  std::random_device random;
  const fs::path root = fs::temp_directory_path() / ("tessellar-bench-bridge-" + std::to_string(random()));
  const auto started = bench::start_app(root);
  auto& state = started.state;
  auto bridge = state.tool_bridge;
  const records::AuthorizationContext actor{"agent", started.backend.supervisor_agent.id};

  auto db = core::open_connection();
  if (!db) fail(db.error());
  if (auto seeded = db->execute(
          "BEGIN; INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) VALUES ('p1', 'bench', "
          "'Bench', 'BEN', 't', 't');");
      !seeded) {
    fail(seeded.error());
  }
  auto insert = db->prepare(
      "INSERT INTO tasks (id, project_id, sequence_number, number, title, description, task_type, status, priority, "
      "assignee_type, created_at, updated_at) VALUES (?1, 'p1', ?2, ?3, ?4, ?5, 'feature', 'ready', 'P2', 'user', "
      "'2025-03-01T10:00:00+00:00', '2025-03-01T10:00:00+00:00')");
  if (!insert) fail(insert.error());
  const std::string description(300, 'd');
  for (int i = 1; i <= tasks; ++i) {
    insert->reset();
    if (auto done = insert->run_with("task-" + std::to_string(i), i, "BEN-" + std::to_string(i),
                                     "Task " + std::to_string(i), description);
        !done) {
      fail(done.error());
    }
  }
  // No ANALYZE: the application never runs it, and its statistics (every parent id NULL) turn the child-task
  // lookup into a scan of the whole table.
  if (auto done = db->execute("COMMIT"); !done) fail(done.error());

  const std::string task_id = "task-" + std::to_string(tasks / 2);
  const nlohmann::json payload = {{"taskId", task_id}};
  // A call of a session bound to its own secret, with the fields the lane's tool extension sends, its tool call's id
  // and the time among them.
  const auto invoke_of = [&](const std::string& client, const std::string& session) {
    const std::string secret = bridge->bind_client(client, session, actor);
    (void)state.sessions().session_runtimes.with(
        [&](auto& runtimes) { runtimes.insert_or_assign(session, std::make_shared<BenchRuntime>()); });
    return post(nlohmann::json{{"token", secret},
                               {"command", "get_task"},
                               {"clientId", client},
                               {"bridgeInstanceId", bridge->instance_id()},
                               {"sessionId", session},
                               {"authorization", {{"actorType", actor.actor_type}, {"actorId", actor.actor_id}}},
                               {"payload", payload},
                               {"requestId", "toolu_bench_get_task_0001"},
                               {"sentAt", "2025-03-01T10:00:00.000Z"}}
                    .dump());
  };
  const std::string invoke = invoke_of("bench-client", "bench-session");
  constexpr int clients = 16;
  // The many clients each as a lane of its own session: none shares another's binding.
  std::vector<std::string> invokes;
  for (int c = 0; c < clients; ++c)
    invokes.push_back(invoke_of("bench-client-" + std::to_string(c), "bench-session-" + std::to_string(c)));
  const auto& url = bridge->url();
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  const std::string health = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  std::vector<double> direct_us, bare_us, bridge_us;
  const std::optional<std::string> session = "bench-session";
  // The body as a bridge call runs it: with the caller's identity its secret keeps while no access row changes.
  const auto identity = bridge::read_caller_identity(*db, actor, session);
  if (!identity || !*identity) fail("the bench agent's identity could not be read");
  const auto body = [&](const core::sqlite::Connection& on) {
    return bridge::invoke_bridge_command(started.handle, *bridge, on, "get_task", actor, session,
                                         json::JsonValue(payload), &**identity);
  };
  Connection one(port);
  if (one.exchange(invoke).find("\"success\":true") == std::string::npos) fail("get_task through the bridge failed");
  for (int i = 0; i < calls; ++i) {
    auto start = Clock::now();
    auto direct = body(*db);
    direct_us.push_back(micros(Clock::now() - start));
    if (!direct) fail(direct.error().text);
    start = Clock::now();
    one.exchange(health);
    bare_us.push_back(micros(Clock::now() - start));
    start = Clock::now();
    one.exchange(invoke);
    bridge_us.push_back(micros(Clock::now() - start));
  }
  // Throughput of 1 and of 16 clients, alternated over a few rounds so that both see the same machine, with the
  // process's CPU time per call (the clients' side included): the median round is reported.
  const int rounds = quick ? 1 : 5;
  auto cpu_now = [] {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
  };
  // The process's CPU per call while as many threads as clients each run `each` (`calls` calls apiece).
  const auto cpu_per_call = [&](const std::function<void()>& each) {
    const double cpu = cpu_now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) threads.emplace_back(each);
    for (auto& t : threads) t.join();
    return (cpu_now() - cpu) / (clients * calls);
  };
  // The process's context switches, all its threads': each is a thread that slept (a hand-off, a lock) or lost its
  // core.
  auto switches_now = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
  };
  // One side's round: calls/s, CPU and switches per call from 1 client and from 16.
  struct Sides {
    std::vector<double> one_rates, many_rates, ratios, one_cpu, many_cpu, one_switches, many_switches;
  };
  const auto round_of = [&](std::uint16_t to, Connection& single, Sides& side) {
    double cpu = cpu_now();
    double switches = switches_now();
    const auto one_start = Clock::now();
    for (int i = 0; i < calls; ++i) single.exchange(invoke);
    side.one_rates.push_back(calls / std::chrono::duration<double>(Clock::now() - one_start).count());
    side.one_cpu.push_back((cpu_now() - cpu) / calls);
    side.one_switches.push_back((switches_now() - switches) / calls);

    cpu = cpu_now();
    switches = switches_now();
    const auto many_start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        Connection mine(to);
        for (int i = 0; i < calls; ++i) mine.exchange(invokes[c]);
      });
    }
    for (auto& t : threads) t.join();
    side.many_rates.push_back(clients * calls / std::chrono::duration<double>(Clock::now() - many_start).count());
    side.many_cpu.push_back((cpu_now() - cpu) / (clients * calls));
    side.many_switches.push_back((switches_now() - switches) / (clients * calls));
    side.ratios.push_back(side.many_rates.back() / side.one_rates.back());
  };
  const std::size_t answer_size = one.exchange(invoke).size();
  const std::string database = core::database_path().value().string();
  bench::BareServer peer([&] { return task_reader(database, answer_size); });
  Connection peer_one(peer.port());
  if (peer_one.exchange(invoke).find("\"success\":true") == std::string::npos) fail("the peer's read failed");
  Sides bridge_side, peer_side;
  std::vector<double> scaling_ratios, cpu_ratios;
  for (int round = 0; round < rounds; ++round) {
    // Each goes first in every other round.
    if (round % 2 == 0) {
      round_of(port, one, bridge_side);
      round_of(peer.port(), peer_one, peer_side);
    } else {
      round_of(peer.port(), peer_one, peer_side);
      round_of(port, one, bridge_side);
    }
    scaling_ratios.push_back(bridge_side.ratios.back() / peer_side.ratios.back());
    cpu_ratios.push_back(bridge_side.many_cpu.back() / peer_side.many_cpu.back());
  }

  // The allocations of one client's calls on the server's side, the client's own left out.
  const auto allocations_per_call = [&](std::uint16_t to) {
    Connection mine(to);
    for (int i = 0; i < std::min(calls, 50); ++i) mine.exchange(invoke);
    uncounted = true;
    allocations = 0;
    counting = true;
    for (int i = 0; i < calls; ++i) mine.exchange(invoke);
    counting = false;
    uncounted = false;
    return static_cast<double>(allocations.load()) / calls;
  };
  const double bridge_allocations = allocations_per_call(port);
  // The body's own, called directly, as the rest of a call is taken apart from.
  allocations = 0;
  counting = true;
  for (int i = 0; i < calls; ++i) (void)body(*db);
  counting = false;
  const double body_allocations = static_cast<double>(allocations.load()) / calls;

  // The body alone from as many threads as clients, each on its own connection, without the bridge: what CPU per
  // call the body itself takes once the cores are shared (caches, SQLite's own locks), the bridge's part aside.
  const double direct_many_cpu = cpu_per_call([&] {
    auto mine = core::open_connection();
    if (!mine) fail(mine.error());
    for (int i = 0; i < calls; ++i) {
      auto direct = body(*mine);
      if (!direct) fail(direct.error().text);
    }
  });

  // The call split in two. The body against its own statements replayed: one thread's median wall time, and the CPU
  // per call from as many threads as clients. The rest of a call (HTTP, the caller's checks, the request log, the
  // answer's writing) is the bridge's CPU per call at 16 clients less the body's at 16 threads, against a bare
  // exchange of the same sizes: the bare server answering the same request with as many bytes, reading nothing.
  const auto statements = statements_of(*db, [&] {
    if (!body(*db)) fail("get_task failed while its statements were read");
  });
  // The body one call after another, as its statements are replayed: timed between two HTTP exchanges (above) it
  // starts each time on caches the bridge's threads have taken over.
  std::vector<double> body_us;
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    if (!body(*db)) fail("get_task failed");
    body_us.push_back(micros(Clock::now() - start));
  }
  std::vector<double> replay_us;
  double replay_many_cpu = 0;
  {
    StatementReplay replay(database, statements);
    for (int i = 0; i < calls; ++i) {
      const auto start = Clock::now();
      (void)replay.once();
      replay_us.push_back(micros(Clock::now() - start));
    }
    replay_many_cpu = cpu_per_call([&] {
      StatementReplay mine(database, statements);
      for (int i = 0; i < calls; ++i) (void)mine.once();
    });
  }
  std::vector<double> bare_many_cpu, beast_many_cpu, beast_one_cpu;
  double beast_allocations = 0;
  // As many bytes as the peer answers.
  std::string answer = "{\"success\":true,\"data\":{}}";
  if (answer.size() < answer_size) answer.append(answer_size - answer.size(), ' ');
  {
    bench::BareServer bare([&] { return [&answer](std::string_view) { return answer; }; });
    // The floor of an asio server's own exchange: Beast's reads and writes, nothing else.
    bench::BeastServer beast(answer);
    beast_allocations = allocations_per_call(beast.port());
    Connection beast_one(beast.port());
    for (int round = 0; round < rounds; ++round) {
      bare_many_cpu.push_back(cpu_per_call([&] {
        Connection mine(bare.port());
        for (int i = 0; i < calls; ++i) mine.exchange(invoke);
      }));
      beast_many_cpu.push_back(cpu_per_call([&] {
        Connection mine(beast.port());
        for (int i = 0; i < calls; ++i) mine.exchange(invoke);
      }));
      const double cpu = cpu_now();
      for (int i = 0; i < calls; ++i) beast_one.exchange(invoke);
      beast_one_cpu.push_back((cpu_now() - cpu) / calls);
    }
  }

  // What of the rest is the server's own exchange: its health answer (no secret, no body, no log line) from as many
  // clients, through the same loops and workers as a call.
  const double status_many_cpu = cpu_per_call([&] {
    Connection mine(port);
    for (int i = 0; i < calls; ++i) mine.exchange(health);
  });
  // What of the rest is the request log: a call's two lines (its start and its end, as the bridge words them), from
  // as many threads as clients.
  const std::string log_start = "command=get_task client=bench-client session=bench-session";
  const std::string log_finish = log_start + " success=true durationMs=Some(0) error=None";
  const double log_many_cpu = cpu_per_call([&] {
    for (int i = 0; i < calls; ++i) {
      bridge->log_bridge_event("info", "tool.bridge.request.start", log_start);
      bridge->log_bridge_event("info", "tool.bridge.request.finish", log_finish);
    }
  });

  // The Beast exchange with the call's two log lines, written through the same log from its loops: the floor of a
  // server that logs each call as the bridge must.
  std::vector<double> beast_logging_many_cpu;
  {
    bench::BeastServer beast(answer, bench::BeastServer::cores(), [&] {
      bridge->log_bridge_event("info", "tool.bridge.request.start", log_start);
      bridge->log_bridge_event("info", "tool.bridge.request.finish", log_finish);
    });
    for (int round = 0; round < rounds; ++round) {
      beast_logging_many_cpu.push_back(cpu_per_call([&] {
        Connection mine(beast.port());
        for (int i = 0; i < calls; ++i) mine.exchange(invoke);
      }));
    }
  }

  const double d = median(direct_us), b = median(bare_us), r = median(bridge_us);
  std::printf("get_task on %d tasks, %d calls per client, %u cores, %d rounds\n", tasks, calls,
              std::thread::hardware_concurrency(), rounds);
  std::printf("  direct body          median %8.1f us  CPU %6.1f us per call from %d threads\n", d, direct_many_cpu,
              clients);
  std::printf("  bare loopback HTTP   median %8.1f us\n", b);
  std::printf("  bridge, 1 client     median %8.1f us  ratio to direct+bare %.2f (goal <= 2)\n", r, r / (d + b));
  for (const auto& [name, side] : {std::pair{"bridge", &bridge_side}, {"peer  ", &peer_side}}) {
    std::printf("  %s, 1 client     %8.0f calls/s  CPU %6.1f us  %4.2f switches per call\n", name,
                median(side->one_rates), median(side->one_cpu), median(side->one_switches));
    std::printf("  %s, 16 clients   %8.0f calls/s  CPU %6.1f us  %4.2f switches per call  16/1 %.2f\n", name,
                median(side->many_rates), median(side->many_cpu), median(side->many_switches), median(side->ratios));
  }
  std::printf("  answer %zu bytes; bridge against its peer, median of the rounds' ratios:\n", answer_size);
  std::printf("    16/1 scaling   %.2fx the peer's (goal >= 0.97 busy)\n", median(scaling_ratios));
  std::printf("    CPU per call   %.2fx the peer's at 16 clients\n", median(cpu_ratios));
  const double rest = median(bridge_side.many_cpu) - direct_many_cpu;
  std::printf("  rest of a call: %.2fx the bare exchange's CPU at 16 clients (%.1f us against %.1f us; goal <= 2x)\n",
              rest / median(bare_many_cpu), rest, median(bare_many_cpu));
  std::printf("rest of a call: %.2fx the Beast exchange (%.1f us against %.1f us; goal <= 2x)\n",
              rest / median(beast_many_cpu), rest, median(beast_many_cpu));
  std::printf(
      "    against the Beast exchange with the call's two log lines: %.2fx (%.1f us; itself %.2fx the Beast "
      "exchange)\n",
      rest / median(beast_logging_many_cpu), median(beast_logging_many_cpu),
      median(beast_logging_many_cpu) / median(beast_many_cpu));
  std::vector<double> bridge_scaling;
  for (std::size_t i = 0; i < bridge_side.many_cpu.size(); ++i)
    bridge_scaling.push_back(bridge_side.many_cpu[i] / bridge_side.one_cpu[i]);
  std::printf(
      "call CPU at 16 clients / 1 client: %.2fx (%.1f us against %.1f us; the Beast exchange's %.2fx; goal "
      "<= 1.05x)\n",
      median(bridge_scaling), median(bridge_side.many_cpu), median(bridge_side.one_cpu),
      median(beast_many_cpu) / median(beast_one_cpu));
  std::printf(
      "    of which the request log's two lines %.1f us (%.2fx the bare exchange); the bridge's own health answer "
      "%.1f us (%.2fx)\n",
      log_many_cpu, log_many_cpu / median(bare_many_cpu), status_many_cpu, status_many_cpu / median(bare_many_cpu));
  std::printf(
      "allocations per call: %.1f, the Beast exchange's %.1f (one client's calls, the server's side; the body's own "
      "%.1f)\n",
      bridge_allocations, beast_allocations, body_allocations);
  std::printf(
      "  body: %.2fx its %zu statements replayed (%.1f us against %.1f us, one thread; goal <= 1.5x); CPU at %d "
      "threads %.2fx (%.1f us against %.1f us)\n",
      median(body_us) / median(replay_us), statements.size(), median(body_us), median(replay_us), clients,
      direct_many_cpu / replay_many_cpu, direct_many_cpu, replay_many_cpu);
  std::error_code ec;
  fs::remove_all(root, ec);
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace bench_bridge_round_trips
