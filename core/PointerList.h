#pragma once

// A fixed-capacity list of pointers with queue and stack operations. It never
// allocates and never owns what it points to.
class PointerList {
public:
    static constexpr int kCapacity = 1000;

    PointerList();

    int size() const { return count; }
    bool isEmpty() const { return count == 0; }

    void* front() const;
    void pop_front();
    void* back() const;
    void pop_back();
    void push_back(void* pointer);   // dropped when full
    void* get(int index) const;      // null beyond count or outside 0..999
    void clear();

private:
    int count;
    void* slots[kCapacity];
};
