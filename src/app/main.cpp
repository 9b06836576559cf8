/*
 * Hands the command line to applicationMain and exits with its result.
 */
#include "app/application_main.h"

int main(int argc, char** argv) {
  return pelmar::app::applicationMain(argc, argv);
}
