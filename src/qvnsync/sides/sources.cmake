# Sync sides: name rules, local folder, NAS, cloud tree and cloud side.
target_sources(qvnsync PRIVATE
)
