/*
 * Hands the command line unchanged to studio_main; if that returns, the exit code is 0.
 */
#include "app/ui/studio_main.hpp"

int main(int argc, char** argv) { vl::app::ui::studio_main(argc, argv); }
