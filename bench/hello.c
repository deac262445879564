/* The reference for start-up time: a C program that prints a line, built like ours. */
#include <stdio.h>

int main(void) {
  puts("0.6.3");
  return 0;
}
