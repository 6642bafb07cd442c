#include <cstdio>

int main(int, char**) {
  std::fputs("server: not built yet\n", stderr);
  return 1;
}
