// A DLL the tests put beside themselves, as anybody could put one beside a program in a shared
// folder: it must be loaded only where a DLL is asked for by that very name and place.
extern "C" __declspec(dllexport) int BackhaulPlanted()
{
    return 42;
}
