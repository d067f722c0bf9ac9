#pragma once

class MediaStreaming {
public:
    static void deleteInstance() {}
};
