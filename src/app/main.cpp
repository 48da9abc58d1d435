/*
 * Hands control to run, which ends the process itself with its exit code.
 */
#include "app/run.hpp"

int main() { velloran::run(); }
