// Starts a program and watches the X root window from outside it, as a user would see the
// screen: the time from exec to the first frame holding a pixel that is neither the root's
// colour nor a background colour (first contentful paint), and the time of the last change
// before the screen stays still for a while (landed). Prints one JSON line.
//
//   screen-watch [--still MS] [--settle MS] [--limit MS] [--background RRGGBB]... [--save-first FILE]
//                [--save-last FILE] [--save-changes DIR] [--output FILE] [--hold] -- PROGRAM [ARGS...]
//
// A frame whose non-root pixels all have one colour is a window's blank fill (GTK's window
// colour, the web view's colour before its first page), so that colour counts as background
// from then on. A page held up on a loaded machine can stand still before it has landed, so
// the stillness only counts once --settle ms have passed since exec; the landed time is the
// last change before it. The times of the first changes are listed as well. With --hold the program keeps running after the JSON line until standard
// input ends, so its memory can be read on the landed page; otherwise it is ended at once.
// --output sends the program's standard output and error to a file. --save-changes writes
// the first 40 changed frames into DIR as <ms since exec>.ppm.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int still_ms = 3000;
  int settle_ms = 0;
  int limit_ms = 30000;
  std::vector<std::uint32_t> backgrounds;
  std::string save_first, save_last, save_changes, output;
  bool hold = false;
  std::vector<char*> argv;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "screen-watch: %s\n", why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  int i = 1;
  auto value = [&](const char* name) {
    if (i + 1 >= argc) usage(name);
    return std::string(argv[++i]);
  };
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--still") o.still_ms = std::stoi(value("--still needs a value"));
    else if (a == "--settle") o.settle_ms = std::stoi(value("--settle needs a value"));
    else if (a == "--limit") o.limit_ms = std::stoi(value("--limit needs a value"));
    else if (a == "--background") o.backgrounds.push_back(std::stoul(value("--background needs a value"), nullptr, 16));
    else if (a == "--save-first") o.save_first = value("--save-first needs a file");
    else if (a == "--save-last") o.save_last = value("--save-last needs a file");
    else if (a == "--save-changes") o.save_changes = value("--save-changes needs a folder");
    else if (a == "--output") o.output = value("--output needs a file");
    else if (a == "--hold") o.hold = true;
    else usage(("unknown option " + a).c_str());
  }
  for (; i < argc; ++i) o.argv.push_back(argv[i]);
  if (o.argv.empty()) usage("no program given");
  o.argv.push_back(nullptr);
  return o;
}

class RootImage {
 public:
  RootImage() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) usage("cannot open the display");
    if (!XShmQueryExtension(display_)) usage("the display has no MIT-SHM");
    int screen = DefaultScreen(display_);
    root_ = RootWindow(display_, screen);
    width_ = DisplayWidth(display_, screen);
    height_ = DisplayHeight(display_, screen);
    image_ = XShmCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen), ZPixmap,
                             nullptr, &shm_, width_, height_);
    if (!image_ || image_->bits_per_pixel != 32) usage("the display is not 32 bits per pixel");
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * height_, IPC_CREAT | 0600);
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    XShmAttach(display_, &shm_);
    XSync(display_, False);
    shmctl(shm_.shmid, IPC_RMID, nullptr);
  }
  ~RootImage() {
    XShmDetach(display_, &shm_);
    shmdt(shm_.shmaddr);
    XCloseDisplay(display_);
  }

  void grab() { XShmGetImage(display_, root_, image_, 0, 0, AllPlanes); }
  std::uint32_t pixel(int x, int y) const {
    return *reinterpret_cast<const std::uint32_t*>(image_->data + y * image_->bytes_per_line + x * 4) & 0xffffff;
  }
  std::uint64_t hash() const {
    std::uint64_t h = 1469598103934665603ull;
    for (int y = 0; y < height_; ++y) {
      const auto* row = reinterpret_cast<const std::uint64_t*>(image_->data + y * image_->bytes_per_line);
      for (int x = 0; x < width_ / 2; ++x) h = (h ^ row[x]) * 1099511628211ull;
    }
    return h;
  }
  // The frame as a binary PPM.
  void save(const std::string& file) const {
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return;
    std::fprintf(f, "P6\n%d %d\n255\n", width_, height_);
    std::vector<unsigned char> row(static_cast<std::size_t>(width_) * 3);
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        std::uint32_t p = pixel(x, y);
        row[x * 3] = p >> 16;
        row[x * 3 + 1] = (p >> 8) & 0xff;
        row[x * 3 + 2] = p & 0xff;
      }
      std::fwrite(row.data(), 1, row.size(), f);
    }
    std::fclose(f);
  }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  Display* display_ = nullptr;
  Window root_{};
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  int width_ = 0, height_ = 0;
};

enum class Kind { Empty, Blank, Content };

// What a frame shows; a blank fill's colour is added to `backgrounds`.
Kind classify(const RootImage& s, std::uint32_t root, std::vector<std::uint32_t>& backgrounds) {
  bool any = false, uniform = true;
  std::uint32_t first = 0;
  bool foreign = false;
  for (int y = 0; y < s.height(); ++y) {
    for (int x = 0; x < s.width(); ++x) {
      std::uint32_t p = s.pixel(x, y);
      if (p == root) continue;
      if (!any) {
        any = true;
        first = p;
      } else if (p != first) {
        uniform = false;
      }
      bool known = false;
      for (auto b : backgrounds) known = known || b == p;
      if (!known) foreign = true;
      if (foreign && !uniform) return Kind::Content;
    }
  }
  if (!any) return Kind::Empty;
  if (uniform) {
    bool known = false;
    for (auto b : backgrounds) known = known || b == first;
    if (!known) backgrounds.push_back(first);
    return Kind::Blank;
  }
  return foreign ? Kind::Content : Kind::Blank;
}

pid_t g_child = 0;

// A display that stops answering would leave the watcher waiting forever.
void on_alarm(int) {
  if (g_child > 0) kill(-g_child, SIGKILL);
  static const char text[] = "screen-watch: the display did not answer in time\n";
  (void)!write(2, text, sizeof text - 1);
  _exit(3);
}

double ms_since(Clock::time_point t0, Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  signal(SIGALRM, on_alarm);
  alarm(static_cast<unsigned>(o.limit_ms / 1000 + 30));
  RootImage screen;
  screen.grab();
  const std::uint32_t root = screen.pixel(0, 0);
  std::uint64_t last_hash = screen.hash();

  const auto t0 = Clock::now();
  pid_t child = fork();
  if (child < 0) usage("fork failed");
  if (child == 0) {
    setpgid(0, 0);
    if (!o.output.empty()) {
      FILE* out = std::fopen(o.output.c_str(), "w");
      if (out) {
        dup2(fileno(out), 1);
        dup2(fileno(out), 2);
      }
    }
    execvp(o.argv[0], o.argv.data());
    std::perror("screen-watch: exec");
    _exit(127);
  }
  setpgid(child, child);
  g_child = child;

  double fcp = -1, last_change = -1;
  long frames = 0, changes = 0;
  std::string change_list;
  bool exited = false, landed = false;
  int status = 0;
  while (true) {
    screen.grab();
    const auto now = Clock::now();
    ++frames;
    std::uint64_t h = screen.hash();
    if (h != last_hash) {
      last_hash = h;
      ++changes;
      last_change = ms_since(t0, now);
      if (changes <= 40) {
        change_list += (change_list.empty() ? "" : ",") + std::to_string(static_cast<long>(last_change));
        if (!o.save_changes.empty())
          screen.save(o.save_changes + "/" + std::to_string(static_cast<long>(last_change)) + ".ppm");
      }
      if (fcp < 0 && classify(screen, root, o.backgrounds) == Kind::Content) {
        fcp = last_change;
        if (!o.save_first.empty()) screen.save(o.save_first);
      }
    }
    double elapsed = ms_since(t0, now);
    if (fcp >= 0 && elapsed - last_change >= o.still_ms && elapsed >= o.settle_ms) {
      landed = true;
      break;
    }
    if (elapsed >= o.limit_ms) break;
    if (waitpid(child, &status, WNOHANG) == child) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!o.save_last.empty()) screen.save(o.save_last);

  // The start on the monotonic clock, to line the figures up with a program's own time stamps.
  const double t0_ms = std::chrono::duration<double, std::milli>(t0.time_since_epoch()).count();
  std::printf("{\"pid\":%d,\"t0_ms\":%.1f,\"fcp_ms\":%.1f,\"landed_ms\":%.1f,\"still\":%s,\"exited\":%s,\"frames\":%ld,\"changes\":%ld,\"change_ms\":[%s]}\n",
              child, t0_ms, fcp, landed ? last_change : -1.0, landed ? "true" : "false", exited ? "true" : "false", frames,
              changes, change_list.c_str());
  std::fflush(stdout);
  if (exited) return 0;
  if (o.hold) {
    alarm(0);
    char buf[256];
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
  }
  alarm(10);
  kill(-child, SIGTERM);
  for (int i = 0; i < 50 && waitpid(child, &status, WNOHANG) != child; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(-child, SIGKILL);
  waitpid(child, &status, 0);
  return 0;
}
