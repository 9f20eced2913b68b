// The premultiplied GL 3.3 painter: one shader, one vertex array, the toolkit's command lists
// drawn with their clip rectangles and vertex offsets.

#include "app/ui/painter.hpp"

// Must come before the GL headers: glext.h declares functions such as glCreateShader only when
// this is defined.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <vector>

namespace vl::app::ui {

// Edits the vertices in place, so it has to run before they are uploaded. A white fringe vertex
// with alpha 0 becomes 0 in all four channels; one with alpha 1 or more is left alone.
void clear_transparent_vertices(ImDrawData& data)
{
    for (int n = 0; n < data.CmdListsCount; ++n) {
        ImDrawList* list = data.CmdLists[n];
        for (ImDrawVert& vertex : list->VtxBuffer)
            if ((vertex.col & IM_COL32_A_MASK) == 0)
                vertex.col = 0;
    }
}

// Alpha itself is kept: white at 0.5 becomes (0.5, 0.5, 0.5, 0.5). A second call would multiply
// again and give 0.25 for the colour channels.
void premultiply_style_colors(ImGuiStyle& style)
{
    for (ImVec4& colour : style.Colors) {
        colour.x *= colour.w;
        colour.y *= colour.w;
        colour.z *= colour.w;
    }
}

namespace {

// Locations 0, 1 and 2 must match the attribute indices set up in init().
constexpr const char* vertex_source = R"(#version 330 core
layout (location = 0) in vec2 position;
layout (location = 1) in vec2 uv;
layout (location = 2) in vec4 colour;
uniform mat4 projection;
out vec2 frag_uv;
out vec4 frag_colour;
void main()
{
    frag_uv = uv;
    frag_colour = colour;
    gl_Position = projection * vec4(position, 0.0, 1.0);
}
)";

// Vertex colours and the texture are both premultiplied: their product is too.
constexpr const char* fragment_source = R"(#version 330 core
in vec2 frag_uv;
in vec4 frag_colour;
uniform sampler2D atlas;
out vec4 out_colour;
void main()
{
    out_colour = frag_colour * texture(atlas, frag_uv);
}
)";

// Returns 0 on failure, which is never a valid shader name, so callers can test the result
// directly.
GLuint compile(GLenum kind, const char* source)
{
    GLuint shader = glCreateShader(kind);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok != GL_TRUE) {
        glDeleteShader(shader);
        return 0;
    }
    return shader;
}

} // namespace

// Destruction makes no GL calls; the objects are released only by shutdown().
PremultipliedPainter::~PremultipliedPainter() = default;

bool PremultipliedPainter::init()
{
    GLuint vs = compile(GL_VERTEX_SHADER, vertex_source);
    GLuint fs = compile(GL_FRAGMENT_SHADER, fragment_source);
    if (!vs || !fs) {
        // One of the two may be 0, which glDeleteShader ignores.
        glDeleteShader(vs);
        glDeleteShader(fs);
        return false;
    }
    program_ = glCreateProgram();
    glAttachShader(program_, vs);
    glAttachShader(program_, fs);
    glLinkProgram(program_);
    // Attached shaders are only marked for deletion here and go away with the program.
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint linked = GL_FALSE;
    glGetProgramiv(program_, GL_LINK_STATUS, &linked);
    if (linked != GL_TRUE)
        return false;
    projection_location_ = glGetUniformLocation(program_, "projection");
    texture_location_ = glGetUniformLocation(program_, "atlas");

    glGenVertexArrays(1, &vao_);
    glGenBuffers(1, &vbo_);
    glGenBuffers(1, &ebo_);
    // The vertex array records the attribute layout and the index buffer binding, so it must be
    // bound before both are set.
    glBindVertexArray(vao_);
    glBindBuffer(GL_ARRAY_BUFFER, vbo_);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ebo_);
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    glEnableVertexAttribArray(2);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(ImDrawVert),
                          reinterpret_cast<void*>(offsetof(ImDrawVert, pos)));
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, sizeof(ImDrawVert),
                          reinterpret_cast<void*>(offsetof(ImDrawVert, uv)));
    // GL_TRUE maps each colour byte from 0..255 to 0..1 for the shader, so 255 arrives as 1.0.
    glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(ImDrawVert),
                          reinterpret_cast<void*>(offsetof(ImDrawVert, col)));
    glBindVertexArray(0);

    ImGui::GetIO().BackendRendererName = "vintralume_premultiplied_gl33";
    // Lets ImGui put more than 65,536 vertices in one list with 16-bit indices; render() must then
    // honour each command's VtxOffset.
    ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    upload_font_atlas();
    return true;
}

void PremultipliedPainter::upload_font_atlas()
{
    ImGuiIO& io = ImGui::GetIO();
    unsigned char* alpha = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsAlpha8(&alpha, &width, &height);
    // Coverage as (a, a, a, a): white text is premultiplied by its own coverage.
    std::vector<unsigned char> rgba(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i)
        rgba[i * 4] = rgba[i * 4 + 1] = rgba[i * 4 + 2] = rgba[i * 4 + 3] = alpha[i];
    glGenTextures(1, &font_texture_);
    glBindTexture(GL_TEXTURE_2D, font_texture_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    // ImGui copies this id into the draw commands that use the font atlas, and render() casts it
    // back to a GL texture name.
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(font_texture_)));
}

void PremultipliedPainter::render(ImDrawData& data)
{
    // Framebuffer size in pixels; a minimised window gives 0 and nothing is drawn.
    const int fb_width = static_cast<int>(data.DisplaySize.x * data.FramebufferScale.x);
    const int fb_height = static_cast<int>(data.DisplaySize.y * data.FramebufferScale.y);
    if (fb_width <= 0 || fb_height <= 0)
        return;
    clear_transparent_vertices(data);

    const float left = data.DisplayPos.x;
    const float right = data.DisplayPos.x + data.DisplaySize.x;
    const float top = data.DisplayPos.y;
    const float bottom = data.DisplayPos.y + data.DisplaySize.y;
    // Stored column by column, as GL expects. For a display at (0, 0) sized 800 by 600, x runs
    // from -1 at 0 to 1 at 800, and y from 1 at 0 to -1 at 600, which flips ImGui's downward y
    // axis.
    const float projection[4][4] = {
        {2.0f / (right - left), 0.0f, 0.0f, 0.0f},
        {0.0f, 2.0f / (top - bottom), 0.0f, 0.0f},
        {0.0f, 0.0f, -1.0f, 0.0f},
        {(right + left) / (left - right), (top + bottom) / (bottom - top), 0.0f, 1.0f},
    };
    // Kept as a lambda because a draw list can ask for the state again midway. The program must be
    // in use before its uniforms are set, as glUniform writes to the current program.
    auto set_up_state = [&] {
        glEnable(GL_BLEND);
        glBlendEquation(GL_FUNC_ADD);
        glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        glDisable(GL_CULL_FACE);
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_STENCIL_TEST);
        glEnable(GL_SCISSOR_TEST);
        glViewport(0, 0, fb_width, fb_height);
        glUseProgram(program_);
        glUniform1i(texture_location_, 0);
        glUniformMatrix4fv(projection_location_, 1, GL_FALSE, &projection[0][0]);
        glBindVertexArray(vao_);
        glActiveTexture(GL_TEXTURE0);
    };
    set_up_state();

    const ImVec2 clip_offset = data.DisplayPos;
    const ImVec2 clip_scale = data.FramebufferScale;
    for (int n = 0; n < data.CmdListsCount; ++n) {
        const ImDrawList* list = data.CmdLists[n];
        glBindBuffer(GL_ARRAY_BUFFER, vbo_);
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(list->VtxBuffer.Size) * sizeof(ImDrawVert),
                     list->VtxBuffer.Data, GL_STREAM_DRAW);
        // This binding is stored in the vertex array, which set_up_state has already bound.
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ebo_);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(list->IdxBuffer.Size) * sizeof(ImDrawIdx),
                     list->IdxBuffer.Data, GL_STREAM_DRAW);
        for (const ImDrawCmd& command : list->CmdBuffer) {
            // A callback command carries no triangles: it either restores our state or runs the
            // caller's function.
            if (command.UserCallback) {
                if (command.UserCallback == ImDrawCallback_ResetRenderState)
                    set_up_state();
                else
                    command.UserCallback(list, &command);
                continue;
            }
            // Clip rectangles are in display coordinates; subtracting the display origin and
            // scaling gives pixels. At scale 2 with origin 0, (10, 20)-(110, 70) becomes (20,
            // 40)-(220, 140).
            const float x0 = (command.ClipRect.x - clip_offset.x) * clip_scale.x;
            const float y0 = (command.ClipRect.y - clip_offset.y) * clip_scale.y;
            const float x1 = (command.ClipRect.z - clip_offset.x) * clip_scale.x;
            const float y1 = (command.ClipRect.w - clip_offset.y) * clip_scale.y;
            // An empty rectangle shows nothing, and a negative size would be a GL error in
            // glScissor.
            if (x1 <= x0 || y1 <= y0)
                continue;
            // GL measures the scissor box from the bottom left, so y is flipped: with a height of
            // 1200 and y1 of 140, the box starts at 1060.
            glScissor(static_cast<int>(x0), static_cast<int>(fb_height - y1), static_cast<int>(x1 - x0),
                      static_cast<int>(y1 - y0));
            glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<intptr_t>(command.GetTexID())));
            // The index offset is passed in bytes, so 300 two-byte indices become 600; VtxOffset
            // is added to each index as it is read.
            glDrawElementsBaseVertex(GL_TRIANGLES, static_cast<GLsizei>(command.ElemCount),
                                     sizeof(ImDrawIdx) == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT,
                                     reinterpret_cast<void*>(command.IdxOffset * sizeof(ImDrawIdx)),
                                     static_cast<GLint>(command.VtxOffset));
        }
    }
    glBindVertexArray(0);
    // A scissor box left on would also limit later glClear calls to the last clip rectangle.
    glDisable(GL_SCISSOR_TEST);
}

void PremultipliedPainter::shutdown()
{
    // Needs the ImGui context as well as the GL one, because the atlas must forget the deleted
    // texture.
    if (font_texture_) {
        glDeleteTextures(1, &font_texture_);
        ImGui::GetIO().Fonts->SetTexID(nullptr);
    }
    if (vbo_)
        glDeleteBuffers(1, &vbo_);
    if (ebo_)
        glDeleteBuffers(1, &ebo_);
    if (vao_)
        glDeleteVertexArrays(1, &vao_);
    if (program_)
        glDeleteProgram(program_);
    // Zeroed names make a second call do nothing.
    font_texture_ = vbo_ = ebo_ = vao_ = program_ = 0;
}

} // namespace vl::app::ui
