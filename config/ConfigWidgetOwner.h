#pragma once

// What a widget tells the screen it sits on when a key acts on it: a checkbox of a
// group was picked, or a button asks for its action. The stream implements it, so
// widgets need not know the stream.
class IConfigWidgetOwner {
public:
    virtual ~IConfigWidgetOwner() = default;
    virtual void onCheckboxGroupSelect(int group, int idInGroup) = 0;
    virtual void queueEnterAction(int action) = 0;
};
