// Entry point of mirelo-zandit-desktop. The window and the setup arrive with the desktop shell.
#include <cstdio>

int main()
{
    std::fputs("mirelo-zandit-desktop: the desktop shell is not built yet\n", stderr);
    return 0;
}
