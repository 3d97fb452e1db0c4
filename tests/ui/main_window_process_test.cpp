// The real program on a real X server without a window manager: the welcome
// window opens at the first start, and closing the main window the way a
// window manager asks ends the process.
#include <QImage>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json_file.h"
#include "core/subprocess.h"
#include "test_support.h"

// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;
using vantrel::test::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

// Forks and runs argv[0] with execv, which takes it as a path and does not search PATH, so callers
// give full paths. The parent gets the child's pid, or -1 when fork fails.
pid_t spawn(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv failed. _exit skips the parent's atexit handlers and the stdio
    // buffers copied by fork, and 127 marks the failed start in the exit status.
    _exit(127);
  }
  return pid;
}

// The exit status once the process ended within the time; absent otherwise.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  // Polls with WNOHANG every 50 ms instead of blocking, so a child that never ends cannot hang the
  // test. The raw status is returned for WIFEXITED and WEXITSTATUS.
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// Runs a private Xvfb and holds one connection to it. display() stays null when Xvfb is not on the
// path or its socket did not answer within about 5 s (100 tries of 50 ms), and the test treats
// that as a reason to skip.
class XServer {
 public:
  XServer() {
    const std::string xvfb = vantrel::find_on_path("Xvfb");
    if (xvfb.empty()) return;
    // Display numbers from 120 to 249 are tried, and one counts as taken when its socket or lock
    // file exists, so a server already running is never reused. With all of them taken, n reaches
    // 250 and that number is used.
    int n = 120;
    while (n < 250 && (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
                       fs::exists("/tmp/.X" + std::to_string(n) + "-lock")))
      ++n;
    name = ":" + std::to_string(n);
    pid_ = spawn({xvfb, name, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
    // XOpenDisplay is tried only once the socket file exists, since Xvfb creates it some time
    // after starting.
    for (int i = 0; i < 100 && !display_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) display_ = XOpenDisplay(name.c_str());
    }
  }
  ~XServer() {
    // The connection closes before the server is told to stop, and waitpid reaps the server so no
    // zombie is left.
    if (display_) XCloseDisplay(display_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Display* display() const { return display_; }

  // Shown top-level windows by title.
  std::vector<std::pair<std::string, Window>> windows() const {
    std::vector<std::pair<std::string, Window>> out;
    // With no window manager there are no frame windows, so the program's top-level windows are
    // direct children of the root. Unmapped children and those without a WM_NAME are left out.
    Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return out;
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display_, children[i], &attributes) || attributes.map_state != IsViewable) continue;
      XTextProperty text;
      if (XGetWMName(display_, children[i], &text) && text.value) {
        out.emplace_back(reinterpret_cast<const char*>(text.value), children[i]);
        XFree(text.value);
      }
    }
    if (children) XFree(children);
    return out;
  }
  // Returns the first shown window whose title matches exactly.
  std::optional<Window> window(const std::string& title) const {
    for (const auto& [t, w] : windows())
      if (t == title) return w;
    return std::nullopt;
  }
  // What a window manager sends when the user clicks the close button.
  void ask_to_close(Window w) const {
    // The client message goes straight to the window with an empty event mask, which delivers it
    // to the client that created the window. XFlush sends it at once, as nothing else on this
    // connection would.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w, False, NoEventMask, &event);
    XFlush(display_);
  }

  // The whole screen as the user sees it.
  bool save_screen(const fs::path& file) const {
    // Reads the root window, which shows every mapped window on the screen.
    const int width = DisplayWidth(display_, DefaultScreen(display_));
    const int height = DisplayHeight(display_, DefaultScreen(display_));
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), 0, 0, width, height, AllPlanes, ZPixmap);
    if (!image) return false;
    // Only 32-bit pixels are read as RGB32, and any other pixel size makes this return false. The
    // QImage borrows image->data without copying, so it is saved before XDestroyImage frees the
    // pixels.
    const bool saved = image->bits_per_pixel == 32 &&
                       QImage(reinterpret_cast<const uchar*>(image->data), width, height, image->bytes_per_line,
                              QImage::Format_RGB32)
                           .save(QString::fromStdString(file.string()));
    XDestroyImage(image);
    return saved;
  }

  // The display name, for example ":120", handed to the program through DISPLAY.
  std::string name;

 private:
  pid_t pid_ = 0;
  Display* display_ = nullptr;
};

const std::string kMainTitle = "Vantrel v0.23.1";
const std::string kWelcomeTitle = "Welcome to Vantrel";

}  // namespace

TEST(MainWindowProcess, WelcomeAtFirstStartAndClosingTheMainWindowEndsTheProgram) {
  XServer x;
  if (!x.display()) GTEST_SKIP() << "Xvfb is not installed or did not start; this test needs a real X server.";
  TempDir home;
  fs::create_directories(home / "Vantrel");
  // Current version (no migration restart) and an update check that fails at once.
  vantrel::test::write_file(home / "Vantrel/config.json",
                            R"({"last_update": "0.23.1", "update_version_url": "https://127.0.0.1:1/version"})");
  // Runs the built program through env, so HOME points at the temporary config and DISPLAY at the
  // private server, with Qt forced onto its xcb platform.
  auto start = [&] {
    return spawn({"/usr/bin/env", "HOME=" + home.path().string(), "DISPLAY=" + x.name, "QT_QPA_PLATFORM=xcb",
                  (vantrel::test::binary_dir() / "src" / "vantrel").string(), "--noresolve"});
  };
  // Polls the shown windows every 100 ms until one has the title. An empty optional means the time
  // ran out.
  auto wait_for = [&](const std::string& title, std::chrono::seconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      if (auto w = x.window(title)) return w;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::optional<Window>();
  };

  struct Case {
    const char* when;
    bool welcome;
  };
  // Both cases share the same HOME and run in this order, because the second edits the config the
  // first start left by adding show_welcome false.
  for (const Case& c : {Case{"first start", true}, Case{"after Don't show again", false}}) {
    SCOPED_TRACE(c.when);
    if (!c.welcome) {
      auto config = vantrel::read_json_file(home / "Vantrel/config.json");
      ASSERT_TRUE(config);
      (*config)["show_welcome"] = false;
      ASSERT_TRUE(vantrel::write_json_file(home / "Vantrel/config.json", *config, 3));
    }
    const pid_t pid = start();
    // A loaded 2-core machine takes seconds to load the model libraries.
    auto main = wait_for(kMainTitle, std::chrono::seconds(40));
    // The program is killed and reaped before FAIL returns from the test, so it does not outlive
    // the test on the private display.
    if (!main) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      FAIL() << "the main window did not open";
    }
    if (c.welcome) {
      EXPECT_TRUE(wait_for(kWelcomeTitle, std::chrono::seconds(10)));
      // The pause gives the welcome window time to paint before the screen is read.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const fs::path shots = vantrel::test::binary_dir() / "screenshots";
      fs::create_directories(shots);
      EXPECT_TRUE(x.save_screen(shots / "first_start.png"));
    } else {
      // Absence is checked only after a second, which gives a welcome window that opens late the
      // time to appear.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      EXPECT_FALSE(x.window(kWelcomeTitle));
    }

    x.ask_to_close(*main);
    auto status = wait_exit(pid, std::chrono::seconds(20));
    if (!status) {
      // The titles still shown are collected before the kill, so the failure can name them.
      std::string shown;
      for (const auto& [t, w] : x.windows()) shown += "\"" + t + "\" ";
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      FAIL() << "still running after its main window was closed; shown: " << shown;
    }
    // Passes only for a normal exit with code 0, so ending by a signal fails.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(x.windows().empty());
    EXPECT_NE(vantrel::test::read_file(home / "Vantrel/app.log").find("All windows closed"), std::string::npos);
  }
}
