"""A short tour of varnel_core on a new table."""
import varnel_core

varnel_core.merhaba_varnel()
table = varnel_core.VarnelDataFrame()
print("shape:", table.shape())
