// instance_probe INSTANCE_FILE idle|busy: the instance holder of
// InstanceHolder.h as a program of its own file.
#include "InstanceHolder.h"

int main(int argc, char** argv) {
    bool busy = false;
    if (argc != 3 || !j45x::test::HolderStateArgument(argv[2], busy)) return 2;
    return j45x::test::HoldInstance(argv[1], busy);
}
