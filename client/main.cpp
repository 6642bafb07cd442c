#include <cstdio>

int main(int, char**) {
  std::fputs("client: not built yet\n", stderr);
  return 1;
}
