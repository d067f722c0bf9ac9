#pragma once

// The option parser and the start-up helpers of main, kept apart from main so
// tests can drive them.
void initializeFlags();
void loadDefaultArgsFromFile();
void parseCmdLineArguments(int argc, char* argv[]);
void printHelp();
void loadHwConfigFromSettings();
bool otherInstanceIsRunning();
void removePidFile();
void sigintHandler(int signum);
void printOutThreadCreationResult(int result, const char* name, unsigned long thread);

extern const char* kPidFilePath;
