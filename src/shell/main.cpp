// mirelo-zandit-desktop: the desktop shell of Mirelo Zandit.
#include "shell/shell.hpp"

int main(int argc, char** argv)
{
    return mz::shell::run(argc, argv);
}
