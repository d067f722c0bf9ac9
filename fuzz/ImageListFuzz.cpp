// The list of downloadable floppy images as it comes from the maker's service:
// loaded, searched, each result shown to the ST and the web page, marked for
// download. What the web page gets must stay valid JSON.
#include <cjson/cJSON.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "floppy/ImageList.h"
#include "fuzz/support/FuzzEnvironment.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzEnvironment::start(argc, argv);
    return 0;
}

// The search text is the input's last line (after the last LF); the rest is the list.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string input((const char*)data, size);
    size_t cut = input.rfind('\n');
    std::string search = cut == std::string::npos ? "" : input.substr(cut + 1);
    search = search.substr(0, search.find('\0'));
    FuzzEnvironment::get().root().writeFile(ImageList::kListPath, cut == std::string::npos ? input : input.substr(0, cut + 1));

    ImageList list;
    if (!list.loadList()) {
        return 0;
    }
    list.search(search.c_str());
    int results = list.getSearchResultsCount();
    for (int i = -1; i <= results; i++) {
        uint8_t record[ImageList::kRecordSize];
        list.getResultByIndex(i, record, 0);
        std::string name;
        list.getImageNameFromResultsIndex(i, name);
        std::ostringstream json;
        list.getResultByIndexJson(i, json);
        if (i >= 0 && i < results) {
            cJSON* parsed = cJSON_Parse(json.str().c_str());
            if (!parsed) {
                fprintf(stderr, "Search result %d is no JSON: %s\n", i, json.str().c_str());
                abort();
            }
            cJSON_Delete(parsed);
            list.markImage(i);
            std::string url;
            list.getUrlForImageName(name.c_str(), url);
        }
    }
    std::string url, name;
    int checksum = 0;
    while (list.getFirstMarkedImage(url, checksum, name)) {
    }
    return 0;
}
