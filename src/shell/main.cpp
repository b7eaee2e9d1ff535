#include "shell/app.h"

int main(int argc, char** argv) { return palomir::shell::run(argc, argv); }
