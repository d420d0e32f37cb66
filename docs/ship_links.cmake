# Writes OUTPUT, the Markdown file INPUT as the packages ship it: in
# /usr/share/doc/libquilcustom, beside the other documents, each
# gzip-compressed. Links to the README and to docs/NAME.md (from the README)
# or NAME.md (from a document beside it) are made links to NAME.md.gz
# there, anchors kept; the text is otherwise the same.
file(READ ${INPUT} text)
string(REGEX REPLACE "\\]\\((\\.\\./)?README\\.md" "](README.md.gz" text "${text}")
string(REGEX REPLACE "\\]\\((docs/)?([a-z]+)\\.md" "](\\2.md.gz" text "${text}")
file(WRITE ${OUTPUT}.new "${text}")
file(RENAME ${OUTPUT}.new ${OUTPUT})
