#include "main/dispatch.hpp"

int main(int argc, char** argv) { return kivo::run_main(argc, argv); }
