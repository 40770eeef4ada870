"""`brennolex convert`: scene files to glTF and USD."""
