/*
 * Builds a screen from a table: each row becomes a widget of the stream, and then the optional
 * settings that differ from their "not set" value are applied to it.
 */
#include "config/ConfigScreenLayout.h"

#include "config/ConfigStream.h"
#include "config/ConfigWidget.h"

void addScreenRows(ConfigStream& stream, const ScreenRow* rows, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        const ScreenRow& r = rows[i];
        ConfigWidget* w = stream.addWidget(r.type, r.text ? r.text : "", r.maxLen, r.col, r.row, r.id);
        // A row that yields no widget is skipped; the rows after it still follow.
        if (!w) {
            continue;
        }
        if (r.textOptions != 0) {
            w->setTextOptions(r.textOptions);
        }
        if (r.visible != 0) {
            w->setVisibleWidth(r.visible);
        }
        if (r.group != -1) {
            w->setCheckboxGroup(r.group, r.idInGroup);
        }
        if (r.action != 0) {
            w->setOnEnterAction(r.action);
        }
        if (r.reverse) {
            w->setReverse(true);
        }
    }
}
