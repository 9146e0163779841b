// Thread spares: a value given back comes out of the next take empty, with
// its storage; one too large is freed; each thread has its own.
#include "util/spares.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// Empties the thread's spares of T.
template <typename T>
void drain() {
    // Takes and discards COUNT_MAX values, so that the next take in a case can only return what
    // that case itself gave back.
    for (size_t i = 0; i < ThreadSpares<T>::COUNT_MAX; i++) ThreadSpares<T>::take();
}

TEST(ThreadSpares, AValueGivenBackComesOutEmptyWithItsRoomUnlessTooLarge) {
    struct Case {
        size_t room;
        bool kept;
    };
    // Room of 100 and exactly ROOM_MAX must be kept while ROOM_MAX + 1 must be freed, so the
    // storage pointer after the take shows that the cutoff is inclusive.
    for (Case c : {Case{100, true}, Case{ThreadSpares<std::string>::ROOM_MAX, true},
                   Case{ThreadSpares<std::string>::ROOM_MAX + 1, false}}) {
        drain<std::string>();
        std::string text(c.room, 'x');
        const char *storage = text.data();
        ThreadSpares<std::string>::give_back(std::move(text));
        std::string again = ThreadSpares<std::string>::take();
        EXPECT_TRUE(again.empty()) << c.room;
        EXPECT_EQ(again.data() == storage, c.kept) << c.room;

        // A Filebuf must come back with size 0 and an empty content_type, and it reuses its data
        // bytes only under the same room rule as the string.
        drain<Filebuf>();
        Filebuf buffer;
        buffer.Reserve(c.room);
        buffer.Add(std::string(c.room, 'y'));
        buffer.content_type = "text/html";
        const char *bytes = buffer.data;
        ThreadSpares<Filebuf>::give_back(std::move(buffer));
        Filebuf next = ThreadSpares<Filebuf>::take();
        EXPECT_EQ(next.size, 0u) << c.room;
        EXPECT_EQ(next.content_type, "") << c.room;
        EXPECT_EQ(next.data == bytes, c.kept) << c.room;
    }
}

TEST(ThreadSpares, AScopeGivesItsValueBackAndThreadsKeepTheirOwn) {
    drain<std::string>();
    const char *storage;
    {
        Spare<std::string> text;
        text->assign(200, 'z');
        storage = text->data();
    }
    const char *seen_elsewhere = nullptr;
    // A Spare taken on another thread must get other storage, because the string given back when
    // the scope above ended stays with the main thread.
    std::thread([&] {
        Spare<std::string> other;
        other->reserve(200);
        seen_elsewhere = other->data();
    }).join();
    EXPECT_NE(seen_elsewhere, storage);
    // A Spare on the main thread gets the 200-byte storage again, emptied.
    Spare<std::string> again;
    EXPECT_EQ(again->data(), storage);
    EXPECT_TRUE(again->empty());
}

}  // namespace
