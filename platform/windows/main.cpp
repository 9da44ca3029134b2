// Program entry of the Windows deliverable.
#include "frontend/mainseq.h"

int main(int argc, char **argv)
{
    RunMainSequence(argc, argv);
}
