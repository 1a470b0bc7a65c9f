// Starts a program and reports how long it took until a screen pixel shows a
// given colour (the page's background at a point inside its window):
//   bench_paint_probe <x> <y> <rrggbb> <timeout-ms> -- program args...
// Prints "painted <ms>" or "timeout"; the program is left running and its
// process id printed first ("pid <n>").
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 7 || std::string(argv[5]) != "--") {
    fprintf(stderr, "usage: %s x y rrggbb timeout-ms -- program args...\n", argv[0]);
    return 2;
  }
  int x = atoi(argv[1]), y = atoi(argv[2]);
  unsigned long want = strtoul(argv[3], nullptr, 16);
  auto limit = std::chrono::milliseconds(atoi(argv[4]));
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    fprintf(stderr, "no display\n");
    return 1;
  }
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // The program's output must not hold the caller's pipe open.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    setsid();
    execvp(argv[6], argv + 6);
    _exit(127);
  }
  printf("pid %d\n", pid);
  fflush(stdout);
  for (;;) {
    auto cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<int16_t>(x), static_cast<int16_t>(y), 1, 1,
                                ~0u);
    xcb_get_image_reply_t* r = xcb_get_image_reply(c, cookie, nullptr);
    if (r) {
      const uint8_t* d = xcb_get_image_data(r);
      unsigned long got = (static_cast<unsigned long>(d[2]) << 16) | (d[1] << 8) | d[0];
      free(r);
      if (got == want) {
        auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        printf("painted %.1f\n", ms);
        return 0;
      }
    }
    if (std::chrono::steady_clock::now() - start > limit) {
      printf("timeout\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}
