#include "pluginmanager/rootcmd.h"

int main(int argc, char** argv) { return morvex::pluginmanager::Main(argc, argv); }
