#pragma once
// The real binary with its native windows, under the display and session bus the runner was started with. Its test
// hooks (TESSELLAR_DESKTOP_E2E=1) take one JSON request a line on standard input and answer on standard output as
// "tessellar-e2e {...}" lines, matched here by the request's id.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_model_pi.hpp"
#include "fixtures/child_env.hpp"
#include "fixtures/proc_stat.hpp"
#include "json/tree_text.hpp"

extern char** environ;

namespace tessellar::testing {

// A file of a test's storage root, its folders made first.
inline void write_window_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// What a shell command prints on its standard output.
inline std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[65536];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
    ::pclose(pipe);
  }
  return out;
}

class WindowApp {
 public:
  using Env = std::map<std::string, std::optional<std::string>>;

  explicit WindowApp(const std::filesystem::path& root, const Env& changes = {}) : root_(root) {
    // These tests use no Pi extension: a cold start of one costs each Pi start seconds.
    if (!std::filesystem::exists(root / "settings.json")) {
      std::filesystem::create_directories(root);
      std::ofstream(root / "settings.json")
          << R"({"harness":{"pi":{"enableBundledSubagents":false,"enableBundledProcesses":false}}})"
          << "\n";
    }
    Env all = changes;
    // WebKit on the system heap: its own allocator's scavenger thread panicked ("deallocation did fail", SIGTRAP,
    // exit 133) in about one run of twenty-five on two cores at load 30, ending the app mid-test.
    all.emplace("Malloc", "1");
    all["TESSELLAR_STORAGE_ROOT"] = root.string();
    all["TESSELLAR_DESKTOP_E2E"] = "1";
    std::vector<std::string> env_text = child_environment(all);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = TESSELLAR_BINARY;
    char* argv[] = {program.data(), nullptr};

    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_fd_ = in[1];
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  WindowApp(const WindowApp&) = delete;
  WindowApp& operator=(const WindowApp&) = delete;
  ~WindowApp() {
    if (!status_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_fd_, out_fd_, err_fd_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // The first output line holding `needle`.
  std::optional<std::string> wait_for_line(const std::string& needle, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::size_t start = 0;
      for (std::size_t end; (end = out_.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = out_.substr(start, end - start);
        if (line.find(needle) != std::string::npos) return line;
      }
      if (!pump(until)) return std::nullopt;
    }
  }

  // One request to the test hooks; its answer ({"ok", "result"} or {"ok": false, "error"}).
  nlohmann::json request(nlohmann::json message, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    const int id = ++next_id_;
    message["id"] = id;
    const std::string line = message.dump() + "\n";
    if (::write(in_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return {{"ok", false}, {"error", "the app's input is closed"}};
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    const std::string prefix = "tessellar-e2e ";
    for (;;) {
      for (std::size_t start = scanned_;;) {
        const auto end = out_.find('\n', start);
        if (end == std::string::npos) break;
        const std::string text = out_.substr(start, end - start);
        start = end + 1;
        if (!text.starts_with(prefix)) continue;
        auto answer = tessellar::json::parse_tree_or_discarded(text.substr(prefix.size()));
        if (answer.is_object() && answer.value("id", 0) == id) return answer;
      }
      if (!pump(until)) return {{"ok", false}, {"error", "no answer to " + message.dump()}};
    }
  }

  // The value a script body (an async function's, so it may await) returns in the window's page.
  nlohmann::json eval(const std::string& body, const std::string& window = "main") {
    return request({{"op", "eval"}, {"window", window}, {"script", body}});
  }
  // Waits until the body returns true in the page.
  bool eval_until(const std::string& body, std::chrono::milliseconds limit, const std::string& window = "main") {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const auto answer = eval(body, window);
      if (answer.value("ok", false) && answer["result"] == true) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // A desktop command as the page calls it: {"ok", "result"} or {"ok": false, "error": the rejection}.
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object(),
                        const std::string& window = "main") {
    const auto answer =
        eval("try { return { ok: true, result: await window.__TESSELLAR__.invoke(" + nlohmann::json(command).dump() +
                 ", " + args.dump() + ") }; } catch (error) { return { ok: false, error: String(error) }; }",
             window);
    if (!answer.value("ok", false)) return answer;
    return answer["result"];
  }
  nlohmann::json windows() { return request({{"op", "windows"}})["result"]; }
  std::optional<nlohmann::json> window(const std::string& label) {
    for (const auto& w : windows()) {
      if (w.value("label", "") == label) return w;
    }
    return std::nullopt;
  }
  // A PNG of the window's page, taken with the web view's own snapshot, under the screenshots folder.
  nlohmann::json snapshot(const std::string& window, const std::string& name) {
    const char* dir = std::getenv("TESSELLAR_WINDOW_SCREENSHOTS");
    const std::filesystem::path folder = dir && *dir ? dir : (std::filesystem::temp_directory_path() / "window-shots");
    std::filesystem::create_directories(folder);
    // Two frames, so that what the page last changed is painted.
    eval("await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); return null", window);
    return request({{"op", "snapshot"}, {"window", window}, {"path", (folder / (name + ".png")).string()}});
  }

  // The exit status (or 128 + signal); none within the limit.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (out_fd_ >= 0 || err_fd_ >= 0) {
      if (!pump(until)) break;
    }
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The id of the app's X window titled `title`, empty when it has none.
  std::string x_window(const std::string& title) const {
    const std::string tree = command_output("xwininfo -root -children");
    const std::string quoted = "\"" + title + "\"";
    for (std::size_t at = tree.find(quoted); at != std::string::npos; at = tree.find(quoted, at + 1)) {
      const auto line = tree.rfind('\n', at) + 1;
      const std::string id = tree.substr(line, tree.find(' ', tree.find_first_not_of(' ', line)) - line);
      const std::string window = id.substr(id.find_first_not_of(' '));
      const std::string pid = command_output("xprop -id " + window + " -notype _NET_WM_PID");
      if (pid.find("= " + std::to_string(pid_)) != std::string::npos) return window;
    }
    return {};
  }

  // The class the app's X window titled `title` gives the window manager (WM_CLASS) as xprop prints it:
  // `"instance", "class"`; empty when the window has none.
  std::string window_class(const std::string& title) const {
    const std::string window = x_window(title);
    if (window.empty()) return {};
    const std::string text = command_output("xprop -id " + window + " -notype WM_CLASS");
    const auto at = text.find(" = ");
    if (at == std::string::npos) return {};
    std::string value = text.substr(at + 3);
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
    return value;
  }

  // The icons the app's X window titled `title` gives the window manager (_NET_WM_ICON), read with xprop: each one's
  // size and its pixels as ARGB words. None when the app has no such window.
  struct WindowIcon {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> argb;
  };
  std::vector<WindowIcon> window_icons(const std::string& title) const {
    const std::string window = x_window(title);
    if (window.empty()) return {};
    std::vector<std::uint32_t> words;
    const std::string text = command_output("xprop -id " + window + " -notype -f _NET_WM_ICON 32c '=$0+' _NET_WM_ICON");
    for (std::size_t i = text.find('='); i != std::string::npos && i < text.size();) {
      const auto digit = text.find_first_of("0123456789", i);
      if (digit == std::string::npos) break;
      std::size_t used = 0;
      words.push_back(static_cast<std::uint32_t>(std::stoul(text.substr(digit), &used)));
      i = digit + used;
    }
    std::vector<WindowIcon> icons;
    for (std::size_t i = 0; i + 2 <= words.size();) {
      WindowIcon icon{static_cast<int>(words[i]), static_cast<int>(words[i + 1]), {}};
      const std::size_t count = static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height);
      if (i + 2 + count > words.size()) break;
      icon.argb.assign(words.begin() + static_cast<long>(i + 2), words.begin() + static_cast<long>(i + 2 + count));
      icons.push_back(std::move(icon));
      i += 2 + count;
    }
    return icons;
  }

  // Every process below the app now (by parent links in /proc).
  std::set<pid_t> descendants() const {
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string text = tessellar::testing::proc_stat(std::stoi(name));
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int parent = 0;
      if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
      children[parent].push_back(std::stoi(name));
    }
    std::set<pid_t> found;
    std::vector<pid_t> queue{pid_};
    while (!queue.empty()) {
      const pid_t next = queue.back();
      queue.pop_back();
      for (pid_t child : children[next]) {
        if (found.insert(child).second) queue.push_back(child);
      }
    }
    return found;
  }

 private:
  // Reads what is there until `until`; false when the time is up or both streams ended.
  bool pump(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (out_fd_ < 0 && err_fd_ < 0)) return false;
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) return std::chrono::steady_clock::now() < until;
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(got));
      } else {
        ::close(fds[i].fd);
        (i == 0 ? out_fd_ : err_fd_) = -1;
      }
    }
    return true;
  }

  std::filesystem::path root_;
  pid_t pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  std::size_t scanned_ = 0;
  int next_id_ = 0;
  std::optional<int> status_;
};

// A test of the binary with its window: a storage root in a fresh temp folder whose Pi talks to the fake model,
// and the app started on it once the test has added what it needs.
// The application's icon at 32 pixels, as a window gives it: transparent corners, the blue ground, and the
// hexagon's tiles, a yellow one right of its centre and a white one above right of it.
inline ::testing::AssertionResult shows_app_icon(const std::vector<WindowApp::WindowIcon>& icons) {
  for (const auto& icon : icons) {
    if (icon.width != 32 || icon.height != 32) continue;
    const auto at = [&](int x, int y) {
      const std::uint32_t p = icon.argb[static_cast<std::size_t>(y * 32 + x)];
      return std::array<int, 4>{static_cast<int>(p >> 24), static_cast<int>((p >> 16) & 255),
                                static_cast<int>((p >> 8) & 255), static_cast<int>(p & 255)};
    };
    const auto [corner_alpha, cr, cg, cb] = at(0, 0);
    const auto [ga, gr, gg, gb] = at(3, 16);
    const auto [ya, yr, yg, yb] = at(22, 16);
    const auto [wa, wr, wg, wb] = at(19, 10);
    if (corner_alpha == 0 && ga == 255 && gb > 170 && gr < 90 && ya == 255 && yr > 220 && yg > 160 && yb < 130 &&
        wa == 255 && wr > 230 && wg > 230 && wb > 230) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the 32-pixel icon is not the application's";
  }
  return ::testing::AssertionFailure() << "no 32-pixel icon among " << icons.size();
}

class WindowFixture : public ::testing::Test {
 protected:
  // Called first from a test's SetUp.
  void prepare(const std::string& prefix) {
    std::random_device random;
    base_ = std::filesystem::temp_directory_path() / (prefix + std::to_string(random()) + std::to_string(random()));
    write_fake_model_agent(base_ / "root", model_);
    std::filesystem::create_directories(base_ / "home");
  }
  void TearDown() override {
    app_.reset();
    stop_helpers();
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  // What a test started beside the app, stopped after the app is.
  virtual void stop_helpers() {}
  static void stop_child(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }

  WindowApp& start(WindowApp::Env env = {}) {
    env.emplace("TESSELLAR_BUNDLED_PI_RUNTIME_ROOT", TESSELLAR_PI_RUNTIME_DIR);
    env.emplace("TESSELLAR_PI_EXECUTABLE", std::nullopt);
    env.emplace("HOME", (base_ / "home").string());
    env.emplace("SHELL", "/bin/false");
    env.emplace("TESSELLAR_OPEN_COMMAND", "/bin/true");
    app_ = std::make_unique<WindowApp>(base_ / "root", env);
    EXPECT_TRUE(app_->wait_for_line("Tessellar window open", std::chrono::seconds(60))) << app_->out() << app_->err();
    // The interface has drawn its frame.
    EXPECT_TRUE(
        app_->eval_until("return document.querySelector('#root')?.children.length > 0", std::chrono::seconds(30)))
        << app_->err();
    return *app_;
  }

  FakeModelServer model_;
  std::filesystem::path base_;
  std::unique_ptr<WindowApp> app_;
};

}  // namespace tessellar::testing
