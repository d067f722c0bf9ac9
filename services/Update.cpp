#include "services/Update.h"

#include "core/Debug.h"
#include "core/HostSystem.h"
#include "core/PathRoot.h"
#include "core/Utils.h"

void Update::createNewScripts()
{
    std::string script = PathRoot::apply("/qv/app/shellscripts/copynewscripts.sh");
    if (!Utils::fileExists(script)) {
        Debug::out(LOG_DEBUG, "Update::createNewScripts - %s not found, nothing to copy", script.c_str());
        return;
    }
    HostSystem::get().shell(script);
}
