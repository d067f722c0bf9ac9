// Linked from every object of the core's library and the hardware backend, and
// nothing else: the build fails when the core calls into another subsystem.
int main()
{
    return 0;
}
