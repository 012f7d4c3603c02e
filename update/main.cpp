#include "update/updater.h"

int main(int argc, char** argv) { return morvex::update::Main(argc, argv); }
