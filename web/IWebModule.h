#pragma once

class CivetServer;

// One group of web handlers: installs its handler for its URI pattern and takes
// it off again before the server goes.
class IWebModule {
public:
    virtual ~IWebModule() = default;
    virtual void install(CivetServer* server) = 0;
    virtual void uninstall(CivetServer* server) = 0;
};
