// The desktop application.
#include "kestovan/desktop/app.hpp"

int main(int argc, char** argv) { return kestovan::desktop::run(argc, argv); }
