// The list of the chip's conversations. A new conversation is a file of its
// own with a factory function, added here once.
#include <memory>
#include <vector>

#include "model/conversation.h"

namespace vchip {

// The factories are declared by hand so that no header has to name the concrete classes. One that
// is listed here but defined nowhere shows up only at link time.
std::unique_ptr<Conversation> MakeIdentifyConversation();
std::unique_ptr<Conversation> MakeControlMemoryConversation();
std::unique_ptr<Conversation> MakeRunConversation();
std::unique_ptr<Conversation> MakeChipInfoConversation();
std::unique_ptr<Conversation> MakePasswordConversation();
std::unique_ptr<Conversation> MakeLargeMemoryConversation();
std::unique_ptr<Conversation> MakeTplCommandConversation();
std::unique_ptr<Conversation> MakeBulkCommandConversation();
std::unique_ptr<Conversation> MakeMediaWriteConversation();
std::unique_ptr<Conversation> MakeMediaReadConversation();
std::unique_ptr<Conversation> MakeBl2Conversation();

// The position in the list decides who wins when two conversations accept the same request, so a
// narrower one must stand before a broader one. The vector owns the objects through pointers, so
// returning or growing it does not move them; conversations rely on that when they hand `this` to
// Chip::EngageBulk.
std::vector<std::unique_ptr<Conversation>> MakeConversations() {
    std::vector<std::unique_ptr<Conversation>> conversations;
    conversations.push_back(MakeIdentifyConversation());
    conversations.push_back(MakeControlMemoryConversation());
    conversations.push_back(MakeRunConversation());
    conversations.push_back(MakeChipInfoConversation());
    conversations.push_back(MakePasswordConversation());
    conversations.push_back(MakeLargeMemoryConversation());
    conversations.push_back(MakeTplCommandConversation());
    conversations.push_back(MakeBulkCommandConversation());
    conversations.push_back(MakeMediaWriteConversation());
    conversations.push_back(MakeMediaReadConversation());
    conversations.push_back(MakeBl2Conversation());
    return conversations;
}

}  // namespace vchip
